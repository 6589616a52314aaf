/*
 * Lets log lines through up to a quota per window; a window opens with the first line that comes a
 * second or more after the last one opened.
 */
#include "exporter/log_limiter.h"

#include <utility>

namespace echoprobe::exporter {

LogDecision LogLimiter::Take(std::chrono::steady_clock::duration now) {
  LogDecision decision;
  // Without `started_`, a first reading under one second would not open a window.
  if (!started_ || now - window_start_ >= std::chrono::seconds(1)) {
    started_ = true;
    window_start_ = now;
    in_window_ = 0;
    decision.held_back = std::exchange(held_back_, 0);
  }
  if (in_window_ < per_second_) {
    ++in_window_;
    decision.write = true;
  } else {
    ++held_back_;
  }
  return decision;
}

}  // namespace echoprobe::exporter
