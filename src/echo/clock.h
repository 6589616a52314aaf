#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "echo/system.h"

namespace echoprobe {

// The wall clock: signed nanoseconds since 1970-01-01 00:00:00 UTC.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::int64_t Now() const = 0;
};

// The system's real-time clock.
class SystemWallClock final : public WallClock {
 public:
  std::int64_t Now() const override;
};

// The monotonic clock and the echo loop's one wait: for a message on the socket or a
// deadline on that clock, whichever comes first.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Nanoseconds on the monotonic clock.
  virtual std::int64_t MonotonicNow() const = 0;
  // Blocks until the socket may have a message waiting or the monotonic clock has reached
  // `deadline`; without a deadline, until a message comes.
  virtual Result<> WaitUntil(std::optional<std::int64_t> deadline) = 0;
  // Sleeps for `duration` nanoseconds (the short pause before a write is tried again).
  virtual void Pause(std::int64_t duration) = 0;
};

// CLOCK_MONOTONIC with a timerfd armed at the absolute deadline, polled with the socket, so
// a schedule of deadlines does not drift however late each wake-up comes.
class SystemEventSource final : public EventSource {
 public:
  // Watches `socket_fd`, which must stay open while the event source is used.
  static Result<SystemEventSource> Create(int socket_fd);

  std::int64_t MonotonicNow() const override;
  Result<> WaitUntil(std::optional<std::int64_t> deadline) override;
  void Pause(std::int64_t duration) override;

 private:
  SystemEventSource(int socket_fd, FileDescriptor timer);

  // Arms the timer at `deadline`, or disarms it, unless it is armed so already.
  Result<> Arm(std::optional<std::int64_t> deadline);

  int socket_fd_;
  FileDescriptor timer_;
  std::optional<std::int64_t> armed_;
};

}  // namespace echoprobe
