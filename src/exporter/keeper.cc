#include "exporter/keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "exporter/capabilities.h"

namespace echoprobe::exporter {
namespace {

// The keeper's whole life: wait for the end of the pipe, then end its group, itself last.
[[noreturn]] void Keep(int lifeline) {
  DropAllCapabilities();
  prctl(PR_SET_NAME, "echoprobe-keep", 0, 0, 0);
  // Signals meant for the exporter's terminal or unit do not end the keeper early: it goes
  // when the exporter has gone, and not before.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  char byte = 0;
  for (;;) {
    const ssize_t got = read(lifeline, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  kill(0, SIGKILL);
  _exit(0);
}

}  // namespace

Result<Keeper> Keeper::Start() {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(SystemCallError("pipe", errno));
  FileDescriptor read_end(ends[0]);
  FileDescriptor write_end(ends[1]);
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(SystemCallError("fork", errno));
  if (pid == 0) {
    write_end = FileDescriptor();
    setpgid(0, 0);
    Keep(read_end.get());
  }
  // Both sides set the group, so that it exists before either goes on.
  if (setpgid(pid, pid) != 0 && errno != EACCES) {
    return std::unexpected(SystemCallError("setpgid", errno));
  }
  return Keeper(pid, std::move(write_end));
}

}  // namespace echoprobe::exporter
