#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace echoprobe::e2e {

// How far a measured round trip may lie above the delay the fake peer chose: scheduling and
// the way through loopback, with room for a loaded machine running the suite in parallel.
inline constexpr std::chrono::milliseconds kSlack{30};

// kSlack, or the milliseconds ECHOPROBE_E2E_SLACK_MS gives where the suite runs on an emulated
// processor, whose every wake-up is many times slower.
std::chrono::milliseconds Slack();

// How much Slack() exceeds kSlack: 0 on real machines. The suite's other tight time windows
// (a request's send time, the schedule after a stop) widen by it too; no count, byte or
// order does.
std::chrono::milliseconds ExtraLag();

// The figures of one report line; durations in whole milliseconds.
struct Figures {
  std::int64_t n = 0;
  double loss_pct = 0;
  std::int64_t last = 0;
  std::int64_t max = 0;
  std::int64_t avg = 0;
  std::int64_t stddev = 0;
};

// A CSV row taken apart.
struct CsvRow {
  std::string ts;
  Figures figures;
};

// The parts of a CSV row, or nothing when `line` is not a well-formed row.
std::optional<CsvRow> ParseCsvRow(const std::string& line);

// True when `text` has the shape `shape`: "#" stands for one decimal digit, every other
// character for itself.
bool MatchesShape(std::string_view text, std::string_view shape);

// Expects `actual` to be what round trips of exactly the peer's delays give (`nominal`), each
// measured up to Slack() later: n and the loss exactly, the durations within their window.
void ExpectFigures(const Figures& actual, const Figures& nominal);

// Expects `timestamp` to be a UTC "YYYY-MM-DDTHH:MM:SSZ" within a few seconds of now.
void ExpectCurrentTimestamp(const std::string& timestamp);

}  // namespace echoprobe::e2e
