#pragma once

#include <cstdint>

namespace echoprobe {

// The wall clock: signed nanoseconds since 1970-01-01 00:00:00 UTC.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::int64_t Now() const = 0;
};

// The system's real-time clock.
class LinuxWallClock final : public WallClock {
 public:
  std::int64_t Now() const override;
};

}  // namespace echoprobe
