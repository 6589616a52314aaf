#pragma once

#include <chrono>
#include <cstdint>

namespace echoprobe::exporter {

// Log lines about the prober's records written at most, in each second.
inline constexpr int kLogLinesPerSecond = 10;

// What to do with one line.
struct LogDecision {
  bool write = false;
  // Lines held back in the seconds before, to be told of before this one; 0 for none.
  std::int64_t held_back = 0;
};

// Lets through at most a few log lines a second, so that a prober or a network that makes an
// error of every record cannot flood the journal, and counts those it holds back.
class LogLimiter {
 public:
  explicit LogLimiter(int per_second = kLogLinesPerSecond) : per_second_(per_second) {}

  // A line at `now` (a reading of the monotonic clock, as time since its epoch).
  LogDecision Take(std::chrono::steady_clock::duration now);

 private:
  int per_second_;
  std::chrono::steady_clock::duration window_start_{};
  int in_window_ = 0;
  std::int64_t held_back_ = 0;
  bool started_ = false;
};

}  // namespace echoprobe::exporter
