#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace echoprobe {

// The monotonic clock and the echo loop's one wait: for a message on the socket or a
// deadline on that clock, whichever comes first.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Nanoseconds on the monotonic clock.
  virtual std::int64_t MonotonicNow() const = 0;
  // Blocks until a message waits on the socket or the monotonic clock has reached `deadline`,
  // whichever comes first; without a deadline, until a message comes. True when a message
  // waits. It may come back a little before the deadline, for the caller to ask again.
  virtual Result<bool> WaitUntil(std::optional<std::int64_t> deadline) = 0;
  // Sleeps for `duration` nanoseconds (the short pause before a write is tried again).
  virtual void Pause(std::int64_t duration) = 0;
};

// CLOCK_MONOTONIC and a ppoll of the socket whose timeout is worked out afresh from the
// absolute deadline at every wait, so a schedule of deadlines does not drift however late
// each wake-up comes, and no timer needs a call of its own.
class LinuxEventSource final : public EventSource {
 public:
  // Watches `socket_fd`, which must stay open while the event source is used. Sets the
  // process's sticky timeouts where it may, so that an interrupted wait comes back to work its
  // timeout out afresh, and learns how much later than asked the kernel may end the calling
  // thread's waits; the waits are to be made on that thread.
  static LinuxEventSource Create(int socket_fd);

  std::int64_t MonotonicNow() const override;
  Result<bool> WaitUntil(std::optional<std::int64_t> deadline) override;
  void Pause(std::int64_t duration) override;

 private:
  LinuxEventSource(int socket_fd, std::int64_t slack_divisor)
      : socket_fd_(socket_fd), slack_divisor_(slack_divisor) {}

  int socket_fd_;
  std::int64_t slack_divisor_;
};

// The kernel may end a poll's sleep later than its timeout, by the timeout over this divisor
// (its timer slack): 1000 at nice 0 or below, 200 at a positive nice value, and no slack at
// all for a real-time thread or one whose timer slack is 0, as the child of a real-time
// parent inherits it.
inline constexpr std::int64_t kNoSlack = 0;
inline constexpr std::int64_t kSlackDivisor = 1000;
inline constexpr std::int64_t kNicedSlackDivisor = 200;

// The timeout that makes a poll wake `remaining` nanoseconds from now at the latest, slack
// included (within the thread's timer slack, 50 µs unless set otherwise, that the kernel
// gives even a short wait). Such a wait may come back up to the slack early, when another
// timer of the CPU's fires, and its caller waits again.
std::int64_t LatestWakeTimeout(std::int64_t remaining, std::int64_t slack_divisor);

// The calling thread's slack divisor, from its scheduling policy, timer slack and nice value.
// Where a call is refused, the usual one: a wait then only comes back a little early now and
// then, and is asked again.
std::int64_t CallingThreadSlackDivisor();

}  // namespace echoprobe
