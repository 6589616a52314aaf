#include "main/run.h"

#include <string>
#include <vector>

#include "echo/clock.h"
#include "echo/session.h"
#include "main/options.h"
#include "main/privilege.h"
#include "main/report.h"

namespace echoprobe {

Result<> run(std::span<char* const> arguments) {
  std::string program_name = arguments.empty() ? "" : arguments.front();
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < arguments.size(); ++i) rest.emplace_back(arguments[i]);

  std::string diagnostics;
  auto options = ParseOptions(program_name, rest, diagnostics);
  WriteOut(2, diagnostics);
  if (!options) return std::unexpected(options.error());

  auto session = Session::Create(options->address);
  if (!session) return std::unexpected(session.error());
  session->SetReplyLimit(options->limit);

  auto format = ParseReportFormat(options->format);
  if (!format) return std::unexpected(format.error());
  if (*format == ReportFormat::kCsv) WriteOut(1, kCsvHeader);

  SystemWallClock clock;
  session->SetReplyHandler([&](const CountedReply& reply) {
    WriteOut(1, FormatReportLine(*format, session->TakeSnapshot(), reply.round_trip, clock.Now()));
  });
  session->SetOpenedHook([] { return DropPrivileges(); });
  return session->Run();
}

}  // namespace echoprobe
