#include "exporter/target_counts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace echoprobe::exporter {
namespace {

using std::chrono::milliseconds;

double Loss(std::int64_t sent, std::int64_t replies) {
  return static_cast<double>(sent - replies) / static_cast<double>(sent) * 100;
}

// One event on the exporter's clock and the counts it must leave.
struct Step {
  enum Kind { kStart, kLine, kTick, kSendFailed, kEnd } kind;
  int at_ms;
  std::int64_t sent = 0;  // for a line: what the probe had sent, and its replies
  std::int64_t replies = 0;
  std::int64_t want_replies = 0;
  std::int64_t want_requests = 0;
};

void RunSteps(const std::vector<Step>& steps) {
  TargetCounts counts;
  for (const Step& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms");
    const Moment now = milliseconds(step.at_ms);
    switch (step.kind) {
      case Step::kStart:
        counts.Start(now);
        break;
      case Step::kLine:
        counts.Line({step.replies, Loss(step.sent, step.replies), 1}, now);
        break;
      case Step::kTick:
        counts.Tick(now);
        break;
      case Step::kSendFailed:
        counts.SendFailed();
        break;
      case Step::kEnd:
        counts.End();
        break;
    }
    EXPECT_EQ(counts.replies(), step.want_replies);
    EXPECT_EQ(counts.requests(), step.want_requests);
  }
}

TEST(TargetCounts, AnOutageShowsWithinSecondsAndTheNextLineIsExact) {
  // The probe starts at 0 and sends at 0, 1, 2, ... s; replies to 1..3 come back, then an
  // outage of five requests, then the reply to the ninth request.
  RunSteps({
      {Step::kStart, 0, 0, 0, 0, 0},
      {Step::kLine, 10, 1, 1, 1, 1},
      {Step::kTick, 500, 0, 0, 1, 1},
      {Step::kLine, 1010, 2, 2, 2, 2},
      {Step::kLine, 2010, 3, 3, 3, 3},
      {Step::kTick, 3500, 0, 0, 3, 4},
      {Step::kTick, 4500, 0, 0, 3, 5},
      {Step::kTick, 7500, 0, 0, 3, 8},
      {Step::kLine, 8010, 9, 4, 4, 9},
      {Step::kTick, 8500, 0, 0, 4, 9},
  });
}

TEST(TargetCounts, CountsRequestsTheProbeFailedToSendAsUnanswered) {
  // Sends at 2, 3 and 4 s fail (no route) and the request goes out at 5 s: the probe's own
  // count at its reply (3) leaves the three out, the exporter's (6) keeps them, as the clock
  // did, so the count neither stalls nor steps.
  RunSteps({
      {Step::kStart, 0, 0, 0, 0, 0},
      {Step::kLine, 10, 1, 1, 1, 1},
      {Step::kLine, 1010, 2, 2, 2, 2},
      {Step::kSendFailed, 2001, 0, 0, 2, 2},
      {Step::kTick, 2500, 0, 0, 2, 3},
      {Step::kSendFailed, 3001, 0, 0, 2, 3},
      {Step::kTick, 3500, 0, 0, 2, 4},
      {Step::kSendFailed, 4001, 0, 0, 2, 4},
      {Step::kTick, 4500, 0, 0, 2, 5},
      {Step::kLine, 5010, 3, 3, 3, 6},
      {Step::kTick, 6020, 0, 0, 3, 7},
  });
}

TEST(TargetCounts, NeverGoesDownWhenTheClockWasAhead) {
  // A slow start (a name looked up for 3 s) lets the clock count requests not yet sent; the
  // count waits for the probe to catch up instead of going back.
  RunSteps({
      {Step::kStart, 0, 0, 0, 0, 0},
      {Step::kTick, 3000, 0, 0, 0, 3},
      {Step::kLine, 3010, 1, 1, 1, 3},
      {Step::kTick, 4020, 0, 0, 1, 3},
      {Step::kLine, 5010, 3, 3, 3, 3},
      {Step::kTick, 6020, 0, 0, 3, 4},
  });
}

TEST(TargetCounts, CarriesCountsAcrossRestartsAndStandsStillBetween) {
  RunSteps({
      {Step::kStart, 0, 0, 0, 0, 0},
      {Step::kLine, 10, 1, 1, 1, 1},
      {Step::kLine, 1010, 2, 2, 2, 2},
      {Step::kEnd, 1500, 0, 0, 2, 2},
      {Step::kTick, 9000, 0, 0, 2, 2},
      {Step::kLine, 9010, 5, 5, 2, 2},
      {Step::kStart, 10000, 0, 0, 2, 2},
      {Step::kLine, 10010, 1, 1, 3, 3},
      {Step::kTick, 12500, 0, 0, 3, 5},
  });
}

}  // namespace
}  // namespace echoprobe::exporter
