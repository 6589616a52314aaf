/*
 * Checks which lines ParseProbeLine accepts and that RequestsSent recovers a count from a loss.
 * ProbeLoss turns a known count into a loss, and the code under test has to turn it back. Doubles
 * are compared exactly, because RequestsSent itself accepts only an exact match.
 */
#include "exporter/probe_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace echoprobe::exporter {
namespace {

TEST(ParseProbeLine, TakesReportLinesAndNothingElse) {
  struct Case {
    std::string_view line;
    std::optional<ProbeLine> want;
  };
  // The refused lines are, in order: a CSV header, a log line, no replies, a loss of 100, a loss
  // that is no number, a missing "last" and a missing closing brace. The third accepted line has
  // an exponent and a negative "last".
  const Case cases[] = {
      {R"({"avg":12,"bad_pct":0,"last":12,"max":12,"n":1,"stddev":0,"ts":"2026-12-21T08:00:00Z"})",
       ProbeLine{1, 0, 12}},
      {R"({"avg":756,"bad_pct":33.33333333333333,"last":1500,"max":1500,"n":2,"stddev":743,"ts":"2026-12-21T08:00:02Z"})",
       ProbeLine{2, 33.33333333333333, 1500}},
      {R"({"avg":0,"bad_pct":1e-7,"last":-1,"max":0,"n":9999999,"stddev":0,"ts":"x"})",
       ProbeLine{9999999, 1e-7, -1}},
      {"ts,n,ok_pct,last,max,avg,stddev", std::nullopt},
      {"2026/12/21 08:00:00 FATAL: sending packet: network is unreachable", std::nullopt},
      {R"({"avg":12,"bad_pct":0,"last":12,"max":12,"n":0,"stddev":0})", std::nullopt},
      {R"({"avg":12,"bad_pct":100,"last":12,"max":12,"n":1,"stddev":0})", std::nullopt},
      {R"({"avg":12,"bad_pct":x,"last":12,"max":12,"n":1,"stddev":0})", std::nullopt},
      {R"({"avg":12,"bad_pct":0,"max":12,"n":1,"stddev":0})", std::nullopt},
      {R"({"avg":12,"bad_pct":0,"last":12,"max":12,"n":1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = ParseProbeLine(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->replies, c.want->replies);
    EXPECT_EQ(got->loss_percent, c.want->loss_percent);
    EXPECT_EQ(got->round_trip_ms, c.want->round_trip_ms);
  }
}

// The probe's own formula, as its statistics compute it.
double ProbeLoss(std::int64_t sent, std::int64_t replies) {
  return static_cast<double>(sent - replies) / static_cast<double>(sent) * 100;
}

TEST(RequestsSent, RecoversTheExactCountFromTheLoss) {
  struct Case {
    std::int64_t sent;
    std::int64_t replies;
  };
  // With 1 reply to 10000000 requests the loss is so near 100 that the subtraction in RequestsSent
  // loses digits; the last pair needs more than 32 bits.
  const Case cases[] = {{1, 1},
                        {3, 2},
                        {4, 3},
                        {1000, 1},
                        {86400, 86399},
                        {10000000, 1},
                        {10000000, 9999999},
                        {(std::int64_t{1} << 40) + 3, (std::int64_t{1} << 40) - 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + " sent, " + std::to_string(c.replies) + " replies");
    EXPECT_EQ(RequestsSent({c.replies, ProbeLoss(c.sent, c.replies), 0}), c.sent);
  }
}

TEST(RequestsSent, RefusesALossNoCountGives) {
  // 2 / (1 - 0.333) rounds to 3, but 3 requests give 33.33..., and 2, 4 and 5 give 0, 50 and 60,
  // so no count fits.
  EXPECT_EQ(RequestsSent({2, 33.3, 0}), std::nullopt);
}

}  // namespace
}  // namespace echoprobe::exporter
