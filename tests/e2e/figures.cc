#include "figures.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace echoprobe::e2e {

namespace {

const std::regex& CsvRowPattern() {
  static const std::regex pattern(
      R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ),(\d+),(\d+)%,(-?\d+)ms,(-?\d+)ms,(-?\d+)ms,(-?\d+)ms$)");
  return pattern;
}

}  // namespace

std::optional<CsvRow> ParseCsvRow(const std::string& line) {
  std::smatch match;
  if (!std::regex_match(line, match, CsvRowPattern())) return std::nullopt;
  return CsvRow{match[1],
                Figures{std::stoll(match[2]), std::stod(match[3]), std::stoll(match[4]),
                        std::stoll(match[5]), std::stoll(match[6]), std::stoll(match[7])}};
}

bool IsCsvRow(const std::string& line) { return std::regex_match(line, CsvRowPattern()); }

void ExpectFigures(const Figures& actual, const Figures& nominal) {
  const std::int64_t slack = kSlack.count();
  EXPECT_EQ(actual.n, nominal.n);
  EXPECT_EQ(actual.loss_pct, nominal.loss_pct);
  // A round trip is never shorter than the delay the peer waited before answering.
  EXPECT_GE(actual.last, nominal.last);
  EXPECT_LE(actual.last, nominal.last + slack);
  EXPECT_GE(actual.max, nominal.max);
  EXPECT_LE(actual.max, nominal.max + slack);
  // The mean truncates at every step, so it may lose up to a millisecond against the delays.
  EXPECT_GE(actual.avg, nominal.avg - 1);
  EXPECT_LE(actual.avg, nominal.avg + slack);
  // Moving each value by at most the slack moves the deviation by at most the slack.
  EXPECT_GE(actual.stddev, nominal.stddev - slack - 1);
  EXPECT_LE(actual.stddev, nominal.stddev + slack + 1);
}

void ExpectCurrentTimestamp(const std::string& timestamp) {
  std::tm parts{};
  const char* end = strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  ASSERT_TRUE(end != nullptr && *end == '\0') << timestamp;
  auto written = std::chrono::system_clock::from_time_t(timegm(&parts));
  auto now = std::chrono::system_clock::now();
  // The fraction of the second is dropped, so the text trails the clock by up to a second.
  EXPECT_LE(written, now) << timestamp;
  EXPECT_GE(written, now - std::chrono::seconds(3)) << timestamp;
}

}  // namespace echoprobe::e2e
