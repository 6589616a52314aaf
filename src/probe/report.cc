#include "probe/report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <system_error>

#include "base/duration.h"
#include "echo/statistics.h"

namespace echoprobe {
namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;

// Nonzero percentages below this are written in exponent form.
constexpr double kSmallestPlainPercent = 0.000001;

// The fixed texts around the figures of a line.
constexpr std::string_view kMilliseconds = "ms";
constexpr std::string_view kPercent = "%";
constexpr std::string_view kJsonAvg = "{\"avg\":";
constexpr std::string_view kJsonBadPct = ",\"bad_pct\":";
constexpr std::string_view kJsonLast = ",\"last\":";
constexpr std::string_view kJsonMax = ",\"max\":";
constexpr std::string_view kJsonN = ",\"n\":";
constexpr std::string_view kJsonStddev = ",\"stddev\":";
constexpr std::string_view kJsonTs = ",\"ts\":\"";
constexpr std::string_view kJsonEnd = "\"}";

// Whole milliseconds, rounded toward zero as integer division does.
std::int64_t Milliseconds(std::int64_t nanoseconds) {
  return nanoseconds / kNanosecondsPerMillisecond;
}

// Assembles a report line in `line`, without streams or allocation.
class LineBuilder {
 public:
  explicit LineBuilder(ReportLine& line) : line_(line) {}

  [[gnu::hot]] void Append(std::string_view text) {
    const std::size_t count = std::min(text.size(), line_.bytes.size() - line_.size);
    text.copy(line_.bytes.data() + line_.size, count);
    line_.size += count;
  }

  [[gnu::hot]] void Append(char character) { Append(std::string_view(&character, 1)); }

  [[gnu::hot]] void AppendInteger(std::int64_t value) {
    Advance(std::to_chars(Begin(), End(), value));
  }

  // `value` in decimal, zero-padded to at least `width` digits (`value` >= 0).
  [[gnu::hot]] void AppendPadded(std::int64_t value, int width) {
    for (std::int64_t limit = 10; --width > 0 && value < limit; limit *= 10) Append('0');
    AppendInteger(value);
  }

  // Rounded to a whole number with exact halves going to the even neighbour, as printf's
  // "%.0f" rounds the exact binary value, for a magnitude below 2^63 (a loss lies in 0 to
  // 100). Integer arithmetic does it without the fixed-precision conversion of to_chars (its
  // code and its use on every row).
  [[gnu::hot]] void AppendRounded(double value) {
    const double magnitude = std::fabs(value);
    // The whole part and the fraction are both exact: the fraction needs fewer bits than
    // the magnitude it came from.
    auto whole = static_cast<std::int64_t>(magnitude);
    const double fraction = magnitude - static_cast<double>(whole);
    if (fraction > 0.5 || (fraction == 0.5 && whole % 2 != 0)) ++whole;
    // printf keeps the sign of a negative value that rounds to zero ("-0").
    if (std::signbit(value)) Append('-');
    AppendInteger(whole);
  }

  // The fewest digits that read back as `value`: plain decimal, or exponent form for nonzero
  // magnitudes below kSmallestPlainPercent, with no leading zero in the exponent ("1e-7").
  [[gnu::hot]] void AppendShortest(double value) {
    if (value == 0 || std::fabs(value) >= kSmallestPlainPercent) {
      Advance(std::to_chars(Begin(), End(), value, std::chars_format::fixed));
      return;
    }
    std::array<char, 32> digits;  // the longest shortest form is "-2.2250738585072014e-308"
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                      std::chars_format::scientific);
    std::string_view text(digits.data(), result.ptr - digits.data());
    // to_chars writes at least two exponent digits ("1e-07"), as printf does.
    const std::size_t exponent = text.find('e') + 2;  // past "e" and its sign
    Append(text.substr(0, exponent));
    if (text.size() - exponent == 2 && text[exponent] == '0') {
      Append(text.substr(exponent + 1));
    } else {
      Append(text.substr(exponent));
    }
  }

  // UTC "YYYY-MM-DDTHH:MM:SSZ" for `now` nanoseconds since 1970, the fraction dropped; times
  // before 1970 round down to the second that holds them.
  [[gnu::hot]] void AppendTimestamp(std::int64_t now) {
    const std::int64_t seconds = FloorSeconds(now);
    const std::int64_t days = FloorDivide(seconds, kSecondsPerDay);
    const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    AppendPadded(static_cast<int>(date.year()), 4);
    Append('-');
    AppendPadded(static_cast<unsigned>(date.month()), 2);
    Append('-');
    AppendPadded(static_cast<unsigned>(date.day()), 2);
    Append('T');
    AppendPadded(second_of_day / 3600, 2);
    Append(':');
    AppendPadded(second_of_day / 60 % 60, 2);
    Append(':');
    AppendPadded(second_of_day % 60, 2);
    Append('Z');
  }

 private:
  [[gnu::hot]] char* Begin() { return line_.bytes.data() + line_.size; }
  [[gnu::hot]] char* End() { return line_.bytes.data() + line_.bytes.size(); }
  // Keeps what to_chars wrote; on a full buffer it wrote nothing and nothing is kept.
  [[gnu::hot]] void Advance(std::to_chars_result result) {
    if (result.ec == std::errc()) line_.size = result.ptr - line_.bytes.data();
  }

  ReportLine& line_;
};

[[gnu::hot]] void BuildCsv(LineBuilder& line, const Snapshot& snapshot, std::int64_t round_trip,
                           std::int64_t now) {
  line.AppendTimestamp(now);
  line.Append(',');
  line.AppendInteger(snapshot.received);
  line.Append(',');
  line.AppendRounded(snapshot.loss_percent);
  line.Append(kPercent);
  for (std::int64_t duration : {round_trip, snapshot.max_round_trip, snapshot.mean_round_trip,
                                snapshot.standard_deviation}) {
    line.Append(',');
    line.AppendInteger(Milliseconds(duration));
    line.Append(kMilliseconds);
  }
}

// The members go in the byte order of their keys.
[[gnu::hot]] void BuildJson(LineBuilder& line, const Snapshot& snapshot, std::int64_t round_trip,
                            std::int64_t now) {
  line.Append(kJsonAvg);
  line.AppendInteger(Milliseconds(snapshot.mean_round_trip));
  line.Append(kJsonBadPct);
  line.AppendShortest(snapshot.loss_percent);
  line.Append(kJsonLast);
  line.AppendInteger(Milliseconds(round_trip));
  line.Append(kJsonMax);
  line.AppendInteger(Milliseconds(snapshot.max_round_trip));
  line.Append(kJsonN);
  line.AppendInteger(snapshot.received);
  line.Append(kJsonStddev);
  line.AppendInteger(Milliseconds(snapshot.standard_deviation));
  line.Append(kJsonTs);
  line.AppendTimestamp(now);
  line.Append(kJsonEnd);
}

}  // namespace

std::string_view ReportHeader(ReportFormat format) {
  switch (format) {
    case ReportFormat::kCsv:
      return kCsvHeader;
    case ReportFormat::kJson:
      return "";
  }
  return "";
}

Result<ReportFormat> ParseReportFormat(std::string_view text) {
  if (text == "csv") return ReportFormat::kCsv;
  if (text == "json") return ReportFormat::kJson;
  return Fail(std::string(text));
}

[[gnu::hot]] ReportLine FormatReportLine(ReportFormat format, const Snapshot& snapshot,
                                         std::int64_t round_trip, std::int64_t now) {
  ReportLine text;
  LineBuilder line(text);
  switch (format) {
    case ReportFormat::kCsv:
      BuildCsv(line, snapshot, round_trip, now);
      break;
    case ReportFormat::kJson:
      BuildJson(line, snapshot, round_trip, now);
      break;
  }
  line.Append('\n');
  return text;
}

}  // namespace echoprobe
