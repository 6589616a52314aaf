#pragma once

#include <time.h>

#include <cstdint>

namespace echoprobe {

// Durations and clock readings are signed nanoseconds.
inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
inline constexpr std::int64_t kSecondsPerDay = 86'400;

// `value` / `divisor` rounded toward negative infinity, for `divisor` > 0.
constexpr std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return value % divisor < 0 ? quotient - 1 : quotient;
}

// The whole seconds that hold `nanoseconds`: a moment just before 0 lies in second -1.
constexpr std::int64_t FloorSeconds(std::int64_t nanoseconds) {
  return FloorDivide(nanoseconds, kNanosecondsPerSecond);
}

// A kernel time value in nanoseconds.
constexpr std::int64_t Nanoseconds(const timespec& value) {
  return static_cast<std::int64_t>(value.tv_sec) * kNanosecondsPerSecond + value.tv_nsec;
}

// `nanoseconds` as a kernel time value, for non-negative values.
constexpr timespec ToTimespec(std::int64_t nanoseconds) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
  value.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
  return value;
}

}  // namespace echoprobe
