#include "main/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace echoprobe {

Result<> OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: `fd` itself, as those below it are open now.
    if (open("/dev/null", O_RDWR) < 0)
      return std::unexpected(SystemCallError(kOpeningNullDevice, errno));
  }
  return {};
}

void RestoreBrokenPipeSignal() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &broken_pipe, nullptr);
}

Result<> StartUp(PrivilegeSystem& system) {
  if (auto undumpable = MakeUndumpable(system); !undumpable) return undumpable;
  if (auto standard = OpenStandardDescriptors(); !standard) return standard;
  RestoreBrokenPipeSignal();
  return NarrowPrivileges(system);
}

Result<> StartUp() {
  LinuxPrivilegeSystem system;
  return StartUp(system);
}

}  // namespace echoprobe
