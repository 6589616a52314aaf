/*
 * Carries one run from the argument list to the session's result. Options, session and format are
 * checked in that order, and the first failure returns its error before Run() is reached.
 */
#include "main/run.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/output.h"
#include "echo/session.h"
#include "echo/wall_clock.h"
#include "main/confine.h"
#include "main/options.h"
#include "main/privilege.h"
#include "main/report.h"

namespace echoprobe {

Result<> run(std::span<char* const> arguments) {
  // front() on an empty span is undefined, so an empty list gives an empty name.
  std::string program_name = arguments.empty() ? "" : arguments.front();
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < arguments.size(); ++i) rest.emplace_back(arguments[i]);

  std::string diagnostics;
  auto options = ParseOptions(program_name, rest, diagnostics);
  // Written before the check below, so the diagnostics also appear when parsing fails.
  WriteOut(2, diagnostics);
  if (!options) return std::unexpected(options.error());

  auto session = Session::Create(options->address);
  if (!session) return std::unexpected(session.error());
  session->SetReplyLimit(options->limit);

  auto format = ParseReportFormat(options->format);
  if (!format) return std::unexpected(format.error());
  LineWriter report(STDOUT_FILENO);
  report.Write(ReportHeader(*format));

  SystemWallClock clock;
  // The handler holds `report`, `format` and `clock` by reference, so these locals must stay alive
  // for as long as Run() can call it.
  session->SetReplyHandler([&](const CountedReply& reply, const Snapshot& snapshot) {
    report.Write(FormatReportLine(*format, snapshot, reply.round_trip, clock.Now()));
  });
  StartupHooks hooks;
  hooks.before_socket = [] { return RaiseRawNetwork(); };
  hooks.after_socket = [] { LowerRawNetwork(); };
  hooks.ready = [] { return DropPrivileges(); };
  // Confined once the first request is out and before the probe reads anything.
  hooks.running = [] { return Confine(); };
  session->SetStartupHooks(std::move(hooks));
  return session->Run();
}

}  // namespace echoprobe
