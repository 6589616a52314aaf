#include "probe/run.h"

#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/output.h"
#include "echo/echo_socket.h"
#include "echo/session.h"
#include "echo/wall_clock.h"
#include "probe/confine.h"
#include "probe/options.h"
#include "probe/privilege.h"
#include "probe/report.h"

namespace echoprobe {
namespace {

// The security order of a run, from the socket to the loop: privilege is raised for the
// socket() call alone and given up for good before the first request, and everything that
// opens a file (the time zone) comes before the confinement, which comes before anything is
// read from the network.
Result<> Probe(Session& session, std::int64_t reply_limit, const ReplyHandler& handler) {
  if (auto raised = RaiseRawNetwork(); !raised) return raised;
  auto raw_socket = LinuxEchoSocket::Open(session.peer().family);
  LowerRawNetwork();
  if (!raw_socket) return std::unexpected(raw_socket.error());
  // The one descriptor the confined loop may send and receive on.
  const int socket = raw_socket->get();
  if (auto attached = session.Attach(*std::move(raw_socket)); !attached) return attached;
  if (auto dropped = DropPrivileges(); !dropped) return dropped;
  if (auto first = session.SendFirstRequest(); !first) return first;
  // The zone of the log lines, read now so that localtime_r later works from memory.
  tzset();
  if (auto confined = Confine(socket); !confined) return confined;
  return session.Run(reply_limit, handler);
}

}  // namespace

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

  auto format = ParseReportFormat(options->format);
  if (!format) return std::unexpected(format.error());
  LineWriter report(STDOUT_FILENO);
  report.Write(ReportHeader(*format));

  const LinuxWallClock clock;
  return Probe(
      *session, options->limit,
      [&] [[gnu::hot]] (const CountedReply& reply, const Snapshot& snapshot) {
        report.Write(FormatReportLine(*format, snapshot, reply.round_trip, clock.Now()).text());
      });
}

}  // namespace echoprobe
