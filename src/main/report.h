#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "echo/statistics.h"

namespace echoprobe {

enum class ReportFormat { kCsv, kJson };

inline constexpr std::string_view kCsvHeader = "ts,n,ok_pct,last,max,avg,stddev\n";

// The format that `text` names; any other text is an error whose text is `text` itself.
Result<ReportFormat> ParseReportFormat(std::string_view text);

// One report line, line feed included, for a counted reply of `round_trip` nanoseconds, the
// snapshot taken after it, and the wall-clock time `now` in nanoseconds. The loss percentage
// is expected to be finite, as Statistics::Take() always gives.
std::string FormatReportLine(ReportFormat format, const Snapshot& snapshot, std::int64_t round_trip,
                             std::int64_t now);

// Writes `text` to `fd` in a single write; a failure is ignored.
void WriteOut(int fd, std::string_view text);

}  // namespace echoprobe
