#include "echo/log.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "echo/time_zone.h"
#include "testing/tzif.h"

namespace echoprobe {
namespace {

TEST(FormatLogLine, WritesLocalDateTimeLevelAndMessage) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  EXPECT_EQ(FormatLogLine(local, "sending packet: x"),
            "2026/01/02 03:04:05 FATAL: sending packet: x\n");
}

// "YYYY/MM/DD HH:MM:SS" of `local`.
std::string Stamp(const std::tm& local) { return FormatLogLine(local, "").substr(0, 19); }

TEST(LocalTime, GivesTheZonesDateAndTimeOnBothSidesOfEachChange) {
  const auto central_europe = TimeZone::FromRule("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(central_europe.has_value());
  // Inserts a leap second at the end of 2016, as a zone with leap second records does.
  TzifParts parts;
  parts.leaps = {{1'483'228'800, 1}};
  const auto with_leap = TimeZone::FromTzif(BuildTzif(parts));
  ASSERT_TRUE(with_leap.has_value());
  struct Case {
    const TimeZone* zone;
    std::int64_t wall_time;
    const char* stamp;
  };
  constexpr std::int64_t kSecond = kNanosecondsPerSecond;
  const Case cases[] = {
      {&*central_europe, 1'711'846'799 * kSecond + 999'999'999, "2024/03/31 01:59:59"},
      {&*central_europe, 1'711'846'800 * kSecond, "2024/03/31 03:00:00"},
      {&*central_europe, 1'729'990'799 * kSecond, "2024/10/27 02:59:59"},
      {&*central_europe, 1'729'990'800 * kSecond, "2024/10/27 02:00:00"},
      {&*central_europe, -1, "1970/01/01 00:59:59"},
      {&*central_europe, 951'786'000 * kSecond, "2000/02/29 02:00:00"},
      {&*with_leap, 1'483'228'799 * kSecond, "2016/12/31 23:59:59"},
      {&*with_leap, 1'483'228'800 * kSecond, "2016/12/31 23:59:60"},
      {&*with_leap, 1'483'228'801 * kSecond, "2017/01/01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(Stamp(LocalTime(c.wall_time, *c.zone)), c.stamp);
  }
}

TEST(LocalTime, InUtcFillsTheFieldsAsGmtimeDoes) {
  const TimeZone utc;
  // Every 9 days and 7 hours and a bit from 1680 to 2260, across the leap-year rules' edges.
  for (std::int64_t seconds = -9'100'000'000; seconds < 9'100'000'000; seconds += 803'173) {
    const auto when = static_cast<std::time_t>(seconds);
    std::tm expected{};
    ASSERT_NE(gmtime_r(&when, &expected), nullptr);
    const std::tm got = LocalTime(seconds * kNanosecondsPerSecond, utc);
    SCOPED_TRACE(seconds);
    ASSERT_EQ(Stamp(got), Stamp(expected));
    ASSERT_EQ(got.tm_wday, expected.tm_wday);
    ASSERT_EQ(got.tm_yday, expected.tm_yday);
  }
}

TEST(LogError, WritesOneLineStampedWithTheSecondThatHoldsTheTime) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe(ends), 0);
  const int standard_error = dup(STDERR_FILENO);
  ASSERT_GE(standard_error, 0);
  ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
  LogError(-1, TimeZone(), Error("sending packet: x"));  // a nanosecond before 1970
  dup2(standard_error, STDERR_FILENO);
  close(standard_error);
  close(ends[1]);
  std::array<char, 128> buffer{};
  const ssize_t got = read(ends[0], buffer.data(), buffer.size());
  close(ends[0]);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(got)),
            "1969/12/31 23:59:59 FATAL: sending packet: x\n");
}

}  // namespace
}  // namespace echoprobe
