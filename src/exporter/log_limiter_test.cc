#include "exporter/log_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace echoprobe::exporter {
namespace {

using std::chrono::milliseconds;

TEST(LogLimiter, WritesAFewLinesASecondAndTellsOfThoseHeldBack) {
  struct Step {
    milliseconds at;
    bool write;
    std::int64_t held_back;
  };
  LogLimiter limiter(2);
  const std::vector<Step> steps = {
      {milliseconds(1000), true, 0},
      {milliseconds(1100), true, 0},
      {milliseconds(1200), false, 0},
      {milliseconds(1999), false, 0},
      // A new second: the two held back are told of, with the first line that is written.
      {milliseconds(2000), true, 2},
      {milliseconds(2500), true, 0},
      {milliseconds(2600), false, 0},
      // After a quiet while, what was held back is told of with the next line.
      {milliseconds(9000), true, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    const LogDecision decision = limiter.Take(step.at);
    EXPECT_EQ(decision.write, step.write);
    EXPECT_EQ(decision.held_back, step.held_back);
  }
}

}  // namespace
}  // namespace echoprobe::exporter
