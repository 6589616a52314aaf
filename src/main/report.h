#pragma once

#include <cstdint>
#include <string>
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

// One report line, line feed included, for a counted reply of `round_trip` nanoseconds, the
// snapshot taken after it, and the wall-clock time `now` in nanoseconds. The loss percentage
// is expected to be finite, as Statistics::Take() always gives.
std::string FormatReportLine(ReportFormat format, const Snapshot& snapshot, std::int64_t round_trip,
                             std::int64_t now);

}  // namespace echoprobe
