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

}  // namespace echoprobe
