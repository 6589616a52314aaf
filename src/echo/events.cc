#include "echo/events.h"

#include <poll.h>
#include <sys/personality.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "base/duration.h"
#include "base/system_error.h"

namespace echoprobe {
namespace {

// The kernel lets a poll sleep past its timeout by a thousandth of it (its timer slack), 1 ms
// for a 1 s wait, and by at least the thread's timer slack (50 µs unless set otherwise); a
// process of positive nice value gets five times as much.
constexpr std::int64_t kSlackDivisor = 1000;

// The timeout that makes a poll of a process of nice 0 or below wake `remaining` nanoseconds
// from now at the latest (within the 50 µs floor), slack included. It may then wake up to the
// slack earlier, when another timer of the CPU's fires, and its caller waits again.
timespec LatestWakeIn(std::int64_t remaining) {
  return ToTimespec(remaining - remaining / (kSlackDivisor + 1));
}

}  // namespace

SystemEventSource SystemEventSource::Create(int socket_fd) {
  // The kernel restarts a ppoll that a stop interrupted with the time that was left at the
  // stop, which after a continue wakes it late by the length of the stop. With sticky
  // timeouts the wait comes back instead (EINTR), and the next one's timeout is worked out
  // from the absolute deadline. Container runtimes' default seccomp profiles and systemd's
  // LockPersonality= refuse the change (EPERM); the probe then runs as well, only a request
  // due during a stop goes out that much late once.
  const int persona = personality(0xffffffff);
  if (persona != -1) personality(static_cast<unsigned>(persona) | STICKY_TIMEOUTS);
  return SystemEventSource(socket_fd);
}

std::int64_t SystemEventSource::MonotonicNow() const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

Result<bool> SystemEventSource::WaitUntil(std::optional<std::int64_t> deadline) {
  pollfd watched{socket_fd_, POLLIN, 0};
  for (;;) {
    timespec timeout{};
    if (deadline) timeout = LatestWakeIn(std::max<std::int64_t>(*deadline - MonotonicNow(), 0));
    const int ready = ppoll(&watched, 1, deadline ? &timeout : nullptr, nullptr);
    if (ready >= 0) return ready > 0 && (watched.revents & POLLIN) != 0;
    // No signal handler of ours exists, but a stop and continue can still interrupt.
    if (errno != EINTR) return std::unexpected(SystemCallError("poll", errno));
  }
}

void SystemEventSource::Pause(std::int64_t duration) {
  timespec remaining = ToTimespec(duration);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace echoprobe
