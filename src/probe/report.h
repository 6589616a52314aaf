#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace echoprobe {

struct Snapshot;

enum class ReportFormat { kCsv, kJson };

inline constexpr std::string_view kCsvHeader = "ts,n,ok_pct,last,max,avg,stddev\n";

// The line that comes before the report lines of `format`, line feed included; empty for a
// form without one.
std::string_view ReportHeader(ReportFormat format);

// The format that `text` names; any other text is an error whose text is `text` itself.
Result<ReportFormat> ParseReportFormat(std::string_view text);

// The longest line holds one double in fixed notation (up to 309 digits and a sign), six
// 20-character integers, a 20-character timestamp and under 100 bytes of fixed text.
inline constexpr std::size_t kReportLineCapacity = 640;

// A report line held in place: a line for every reply costs no allocation.
struct ReportLine {
  std::string_view text() const { return {bytes.data(), size}; }

  std::array<char, kReportLineCapacity> bytes;
  std::size_t size = 0;
};

// One report line, line feed included, for a counted reply of `round_trip` nanoseconds, the
// snapshot taken after it, and the wall-clock time `now` in nanoseconds. The loss percentage
// is expected to be finite, as Statistics::Take() always gives.
ReportLine FormatReportLine(ReportFormat format, const Snapshot& snapshot, std::int64_t round_trip,
                            std::int64_t now);

}  // namespace echoprobe
