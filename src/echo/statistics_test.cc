#include "echo/statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace echoprobe {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr Uint128 kMax128 = ~Uint128(0);

// The two halves of a 128-bit value, for readable failure messages.
std::string Halves(Uint128 value) {
  return std::to_string(static_cast<std::uint64_t>(value >> 64)) + ":" +
         std::to_string(static_cast<std::uint64_t>(value));
}

Statistics AfterReplies(const std::vector<std::int64_t>& round_trips) {
  Statistics statistics;
  for (std::int64_t round_trip : round_trips) {
    statistics.CountSent();
    statistics.CountReply(round_trip);
  }
  return statistics;
}

TEST(Statistics, FollowsTruncatedWelfordOverReplySequences) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> round_trips;
    std::int64_t max;
    std::int64_t mean;
    std::int64_t deviation;
  };
  const Case cases[] = {
      {"nothing counted yet", {}, 0, 0, 0},
      {"first reply of 12.7 ms", {12'700'000}, 12'700'000, 12'700'000, 0},
      {"10 ms then 20 ms", {10 * kMs, 20 * kMs}, 20 * kMs, 15 * kMs, 5 * kMs},
      // Exact mean 1.5 and S / n = 1 / 2: both truncate.
      {"mean and S / n truncate", {1, 2}, 2, 1, 0},
      // Mean 0 + 5 / 3 = 1 (exact 1.67); S = (5 - 1) * (5 - 0) = 20; sqrt(20 / 3 = 6) = 2.45.
      {"truncation at every step", {0, 0, 5}, 5, 1, 2},
      // -3 / 2 rounds toward zero to -1, not down to -2; S = (-3 + 1) * (-3 - 0) = 6.
      {"negative steps round toward zero", {0, -3}, 0, -1, 1},
      // S = 8 ms^2 over 3: sqrt(2666666666666) ns.
      {"all negative keeps max 0", {-5 * kMs, -1 * kMs, -3 * kMs}, 0, -3 * kMs, 1'632'993},
      {"largest round trip", {kMax}, kMax, kMax, 0},
      {"smallest round trip", {kMin}, 0, kMin, 0},
      // Mean kMin + (2^64 - 1) / 2 = -1; S = 2^63 * (2^64 - 1); the root saturates.
      {"smallest then largest", {kMin, kMax}, kMax, -1, kMax},
      {"largest then smallest", {kMax, kMin}, kMax, 0, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot snapshot = AfterReplies(c.round_trips).Take();
    EXPECT_EQ(snapshot.received, static_cast<std::int64_t>(c.round_trips.size()));
    EXPECT_EQ(snapshot.max_round_trip, c.max);
    EXPECT_EQ(snapshot.mean_round_trip, c.mean);
    EXPECT_EQ(snapshot.standard_deviation, c.deviation);
  }
}

TEST(Statistics, LongRunsOfExtremeRoundTripsKeepTheSumExact) {
  struct Case {
    const char* name;
    std::int64_t low;
    std::int64_t high;
    std::int64_t min_deviation;
  };
  // Alternating -a and +a has a population deviation of a. The sum of squares passes 2^128
  // within a few replies, so a sum that wrapped would give a far smaller deviation.
  const Case cases[] = {
      {"plus and minus 2^62", -(std::int64_t{1} << 62), std::int64_t{1} << 62,
       (std::int64_t{1} << 62) - (std::int64_t{1} << 32)},
      {"the int64 extremes", kMin, kMax, kMax},
  };
  constexpr int kReplies = 200'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Statistics statistics;
    for (int i = 0; i < kReplies; ++i) {
      statistics.CountSent();
      statistics.CountReply(i % 2 == 0 ? c.low : c.high);
    }
    const Snapshot snapshot = statistics.Take();
    EXPECT_EQ(snapshot.received, kReplies);
    EXPECT_EQ(snapshot.max_round_trip, c.high);
    // The truncated running mean drifts from the exact mean 0 by far less than a millisecond.
    EXPECT_LT(snapshot.mean_round_trip, kMs);
    EXPECT_GT(snapshot.mean_round_trip, -kMs);
    EXPECT_GE(snapshot.standard_deviation, c.min_deviation);
  }
}

// Figures worked out once on x86-64 with the compiler's 128-bit integers: every architecture,
// with native or portable ones, must give them bit for bit. The engine's sequence is fixed by
// the C++ standard, so each case feeds the same round trips everywhere.
TEST(Statistics, GivesTheSameFiguresOnEveryArchitecture) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    std::uint64_t span;  // round trips in [base, base + span)
    std::int64_t base;
    std::int64_t mean;
    std::int64_t deviation;
  };
  const Case cases[] = {
      {"round trips of a few milliseconds", 1, 5 * kMs, 10 * kMs, 12'511'851, 1'442'327},
      {"round trips across the whole int64 range", 2, ~std::uint64_t{0}, kMin,
       3'752'456'158'128'306, 5'319'346'649'049'765'888},
      {"round trips in the upper half", 3, std::uint64_t{1} << 62, std::int64_t{1} << 62,
       6'920'326'008'244'258'176, 1'332'145'578'171'094'784},
  };
  constexpr int kReplies = 100'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 engine(c.seed);
    Statistics statistics;
    for (int i = 0; i < kReplies; ++i) {
      statistics.CountSent();
      statistics.CountReply(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(c.base) + engine() % c.span));
    }
    const Snapshot snapshot = statistics.Take();
    EXPECT_EQ(snapshot.mean_round_trip, c.mean);
    EXPECT_EQ(snapshot.standard_deviation, c.deviation);
  }
}

TEST(Statistics, TakeWorksOutLossFromTheCounters) {
  struct Case {
    std::int64_t sent;
    std::int64_t received;
    double loss;
  };
  const Case cases[] = {
      {0, 0, 0},  // nothing sent: 0 rather than 0 / 0
      {1, 1, 0},
      {2, 1, 50},
      {3, 2, 1.0 / 3 * 100},  // 33.33333333333333: divided first, then multiplied
      {8, 7, 12.5},
      {1, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + " sent, " + std::to_string(c.received) + " received");
    Statistics statistics;
    for (std::int64_t i = 0; i < c.sent; ++i) statistics.CountSent();
    for (std::int64_t i = 0; i < c.received; ++i) statistics.CountReply(kMs);
    const Snapshot snapshot = statistics.Take();
    EXPECT_EQ(snapshot.sent, c.sent);
    EXPECT_EQ(snapshot.received, c.received);
    EXPECT_EQ(snapshot.loss_percent, c.loss);
  }
}

TEST(SumOfSquares, AddsAndDividesExactlyAcross128Bits) {
  struct Case {
    const char* name;
    std::vector<Uint128> terms;
    std::uint64_t divisor;
    Uint128 quotient;
  };
  const Case cases[] = {
      {"empty", {}, 1, 0},
      {"small", {5, 7}, 4, 3},
      {"carry into the high limb", {kMax128, 1}, 2, Uint128(1) << 127},
      {"two halves make 2^128", {Uint128(1) << 127, Uint128(1) << 127}, 2, Uint128(1) << 127},
      {"three largest terms", {kMax128, kMax128, kMax128}, 3, kMax128},
      // 2^128 - 1 is a multiple of 5, so 4 * (2^128 - 1) / 5 is exact.
      {"four largest terms over five", {kMax128, kMax128, kMax128, kMax128}, 5, kMax128 / 5 * 4},
      {"remainder crosses limbs", {kMax128, kMax128}, 3, kMax128 / 3 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SumOfSquares sum;
    for (Uint128 term : c.terms) sum.Add(term);
    EXPECT_EQ(Halves(sum.DividedBy(c.divisor)), Halves(c.quotient));
  }
}

}  // namespace
}  // namespace echoprobe
