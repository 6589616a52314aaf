/*
 * Turns a format name into its enum value and writes text straight to a descriptor.
 */
#include "main/report.h"

#include <unistd.h>

namespace echoprobe {

Result<ReportFormat> ParseReportFormat(std::string_view text) {
  // Matching is exact, case included: "CSV" is an error.
  if (text == "csv") return ReportFormat::kCsv;
  if (text == "json") return ReportFormat::kJson;
  return Fail(std::string(text));
}

std::string FormatReportLine(ReportFormat, const Snapshot&, std::int64_t, std::int64_t) {
  return {};
}

void WriteOut(int fd, std::string_view text) {
  if (!text.empty()) (void)!write(fd, text.data(), text.size());
}

}  // namespace echoprobe
