#include "probe/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "base/system_error.h"

namespace echoprobe {

void CloseInheritedDescriptors() {
  if (syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) == 0) return;
  // A kernel before close_range (5.9): poll, a block at a time, tells which descriptors below
  // the limit are open. None can lie above the limit but one the parent opened before
  // lowering it.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  constexpr int kBlock = 256;
  const auto end = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
  std::array<pollfd, kBlock> block{};
  for (int first = STDERR_FILENO + 1; first < end; first += kBlock) {
    const int count = std::min(kBlock, end - first);
    for (int i = 0; i < count; ++i) block[i] = {first + i, 0, 0};
    if (poll(block.data(), static_cast<nfds_t>(count), 0) < 0) return;
    for (int i = 0; i < count; ++i) {
      if ((block[i].revents & POLLNVAL) == 0) close(block[i].fd);
    }
  }
}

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
  CloseInheritedDescriptors();
  if (auto standard = OpenStandardDescriptors(); !standard) return standard;
  RestoreBrokenPipeSignal();
  return NarrowPrivileges(system);
}

Result<> StartUp() {
  LinuxPrivilegeSystem system;
  return StartUp(system);
}

}  // namespace echoprobe
