#include "main/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/system_error.h"

namespace echoprobe {

Result<> OpenStandardDescriptors() {
  // One call tells which are closed: poll marks a descriptor that is not open POLLNVAL.
  std::array<pollfd, 3> standard{
      {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}}};
  if (poll(standard.data(), standard.size(), 0) < 0) return {};
  for (const pollfd& descriptor : standard) {
    if ((descriptor.revents & POLLNVAL) == 0) continue;
    // open() takes the lowest free descriptor: this one, as those below it are open now.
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
