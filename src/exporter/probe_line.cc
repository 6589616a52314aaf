/*
 * Reads the figures of a JSON report line by text search and works back from its loss to the
 * requests sent. ParseProbeLine looks up each key with Field and refuses lines whose figures
 * cannot be used. RequestsSent inverts the loss formula and accepts a count only if LossPercent
 * gives back the very same double.
 */
#include "exporter/probe_line.h"

#include <charconv>
#include <cmath>
#include <string>

namespace echoprobe::exporter {
namespace {

// The number after `"key":` in `line`.
template <typename T>
std::optional<T> Field(std::string_view line, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":";
  const std::size_t at = line.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = line.data() + at + pattern.size();
  const char* end = line.data() + line.size();
  T value{};
  const auto [stop, error] = std::from_chars(begin, end, value);
  // stop is compared with end before it is read. The character after the number refuses a partial
  // read, such as the 12 of "12.5" taken as an integer.
  if (error != std::errc() || stop == end || (*stop != ',' && *stop != '}')) return std::nullopt;
  return value;
}

// The probe's own loss figure for `sent` requests and `replies` replies.
double LossPercent(std::int64_t sent, std::int64_t replies) {
  return static_cast<double>(sent - replies) / static_cast<double>(sent) * 100;
}

}  // namespace

std::optional<ProbeLine> ParseProbeLine(std::string_view line) {
  if (!line.starts_with('{') || !line.ends_with('}')) return std::nullopt;
  const auto replies = Field<std::int64_t>(line, "n");
  const auto loss = Field<double>(line, "bad_pct");
  const auto last = Field<std::int64_t>(line, "last");
  // The loss test is negated so that NaN is refused as well; a loss of 100 would make RequestsSent
  // divide by zero.
  if (!replies || !loss || !last || *replies < 1 || !(*loss >= 0 && *loss < 100)) {
    return std::nullopt;
  }
  return ProbeLine{*replies, *loss, *last};
}

std::optional<std::int64_t> RequestsSent(const ProbeLine& line) {
  // sent = n / (1 - loss), up to the rounding of the double; the neighbours cover it.
  const double estimate =
      std::round(static_cast<double>(line.replies) / (1 - line.loss_percent / 100));
  // Keeps the cast below within the range of int64, and refuses NaN and infinity.
  if (!(estimate < 9.0e18)) return std::nullopt;
  const auto centre = static_cast<std::int64_t>(estimate);
  for (const std::int64_t sent : {centre, centre - 1, centre + 1, centre - 2, centre + 2}) {
    if (sent >= line.replies && LossPercent(sent, line.replies) == line.loss_percent) return sent;
  }
  return std::nullopt;
}

}  // namespace echoprobe::exporter
