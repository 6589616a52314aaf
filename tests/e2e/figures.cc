#include "figures.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

namespace echoprobe::e2e {

namespace {

constexpr std::string_view kTimestampShape = "####-##-##T##:##:##Z";

// The whole of `text` as a decimal integer (a leading "-" allowed when `signed_ok`).
std::optional<std::int64_t> ParseInteger(std::string_view text, bool signed_ok) {
  if (text.empty() || text.front() == '+' || (!signed_ok && text.front() == '-'))
    return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The integer in front of `suffix`, which must end `text`.
std::optional<std::int64_t> ParseWithSuffix(std::string_view text, std::string_view suffix,
                                            bool signed_ok) {
  if (!text.ends_with(suffix)) return std::nullopt;
  text.remove_suffix(suffix.size());
  return ParseInteger(text, signed_ok);
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto end = text.find(separator);
    fields.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return fields;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

bool MatchesShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

std::optional<CsvRow> ParseCsvRow(const std::string& line) {
  std::vector<std::string_view> fields = Split(line, ',');
  if (fields.size() != 7 || !MatchesShape(fields[0], kTimestampShape)) return std::nullopt;
  auto n = ParseInteger(fields[1], false);
  auto loss = ParseWithSuffix(fields[2], "%", false);
  if (!n || !loss) return std::nullopt;
  std::int64_t durations[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto duration = ParseWithSuffix(fields[3 + i], "ms", true);
    if (!duration) return std::nullopt;
    durations[i] = *duration;
  }
  return CsvRow{std::string(fields[0]), Figures{*n, static_cast<double>(*loss), durations[0],
                                                durations[1], durations[2], durations[3]}};
}

std::chrono::milliseconds Slack() {
  static const std::chrono::milliseconds slack = [] {
    const char* given = std::getenv("ECHOPROBE_E2E_SLACK_MS");
    std::int64_t milliseconds = 0;
    if (given == nullptr) return kSlack;
    const std::string_view text(given);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    if (error != std::errc() || end != text.data() + text.size() || milliseconds < kSlack.count())
      return kSlack;
    return std::chrono::milliseconds(milliseconds);
  }();
  return slack;
}

std::chrono::milliseconds ExtraLag() { return Slack() - kSlack; }

void ExpectFigures(const Figures& actual, const Figures& nominal) {
  const std::int64_t slack = Slack().count();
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
  ASSERT_TRUE(MatchesShape(timestamp, kTimestampShape)) << timestamp;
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
