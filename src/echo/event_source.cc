#include "echo/event_source.h"

#include <poll.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "base/duration.h"
#include "base/system_error.h"

namespace echoprobe {

std::int64_t CallingThreadSlackDivisor() {
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  if (policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_DEADLINE) return kNoSlack;
  if (prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == 0) return kNoSlack;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && nice > 0) return kNicedSlackDivisor;
  return kSlackDivisor;
}

[[gnu::hot]] std::int64_t LatestWakeTimeout(std::int64_t remaining, std::int64_t slack_divisor) {
  if (slack_divisor == kNoSlack) return remaining;
  // Rounded so that the timeout with its slack, rounded down by the kernel, never passes it.
  return remaining - (remaining + slack_divisor) / (slack_divisor + 1);
}

LinuxEventSource LinuxEventSource::Create(int socket_fd) {
  // The kernel restarts a ppoll that a stop interrupted with the time that was left at the
  // stop, which after a continue wakes it late by the length of the stop. With sticky
  // timeouts the wait comes back instead (EINTR), and the next one's timeout is worked out
  // from the absolute deadline. Container runtimes' default seccomp profiles and systemd's
  // LockPersonality= refuse the change (EPERM); the probe then runs as well, only a request
  // due during a stop goes out that much late once.
  const int persona = personality(0xffffffff);
  if (persona != -1) personality(static_cast<unsigned>(persona) | STICKY_TIMEOUTS);
  return LinuxEventSource(socket_fd, CallingThreadSlackDivisor());
}

[[gnu::hot]] std::int64_t LinuxEventSource::MonotonicNow() const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

[[gnu::hot]] Result<bool> LinuxEventSource::WaitUntil(std::optional<std::int64_t> deadline) {
  pollfd watched{socket_fd_, POLLIN, 0};
  for (;;) {
    timespec timeout{};
    if (deadline) {
      const std::int64_t remaining = std::max<std::int64_t>(*deadline - MonotonicNow(), 0);
      timeout = ToTimespec(LatestWakeTimeout(remaining, slack_divisor_));
    }
    const int ready = ppoll(&watched, 1, deadline ? &timeout : nullptr, nullptr);
    if (ready >= 0) return ready > 0 && (watched.revents & POLLIN) != 0;
    // No signal handler of ours exists, but a stop and continue can still interrupt.
    if (errno != EINTR) return std::unexpected(SystemCallError("poll", errno));
  }
}

void LinuxEventSource::Pause(std::int64_t duration) {
  timespec remaining = ToTimespec(duration);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace echoprobe
