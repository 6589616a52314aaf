#include "exporter/probe_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/system_error.h"
#include "exporter/capabilities.h"

namespace echoprobe::exporter {
namespace {

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

Result<Pipe> MakePipe() {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(SystemCallError("pipe", errno));
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// Reports the failing step's error number on `status` and ends the child.
[[noreturn]] void FailChild(int status) {
  const int code = errno;
  (void)!write(status, &code, sizeof code);
  _exit(127);
}

// The child between fork and exec: only calls that are safe after a fork of a process with
// threads.
[[noreturn]] void BecomeProbe(const ProbeLaunch& launch, pid_t parent, char* const* argv, int out,
                              int err, int status) {
  if (setpgid(0, launch.group) != 0) FailChild(status);
  // A second guard beside the keeper, for probes that keep it (without file capabilities).
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != parent) _exit(127);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) FailChild(status);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (launch.pass_net_raw && !PassOnNetRaw()) FailChild(status);
  execv(argv[0], argv);
  FailChild(status);
}

}  // namespace

Result<ProbeProcess> StartProbe(const ProbeLaunch& launch, const std::string& target) {
  auto out = MakePipe();
  auto err = MakePipe();
  auto status = MakePipe();
  if (!out || !err || !status) return Fail("pipe: too many open files");
  // Everything the child needs is made before the fork: it may not allocate.
  std::string probe = launch.probe;
  std::string dash_d = "-d";
  std::string address = target;
  std::string dash_o = "-o";
  std::string json = "json";
  const std::array<char*, 6> argv = {probe.data(),  dash_d.data(), address.data(),
                                     dash_o.data(), json.data(),   nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(SystemCallError("fork", errno));
  if (pid == 0) {
    BecomeProbe(launch, parent, argv.data(), out->write_end.get(), err->write_end.get(),
                status->write_end.get());
  }
  out->write_end = FileDescriptor();
  err->write_end = FileDescriptor();
  status->write_end = FileDescriptor();
  // The status pipe closes at a successful exec, or brings the error number of the step that
  // failed.
  int code = 0;
  ssize_t got = 0;
  do {
    got = read(status->read_end.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    waitpid(pid, nullptr, 0);
    return std::unexpected(SystemCallError("starting " + launch.probe, code));
  }
  return ProbeProcess{pid, std::move(out->read_end), std::move(err->read_end)};
}

}  // namespace echoprobe::exporter
