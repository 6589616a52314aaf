#include "echo/session.h"

#include <unistd.h>

#include <random>

#include "echo/clock.h"
#include "echo/raw_socket.h"
#include "echo/resolve.h"
#include "echo/session_loop.h"

namespace echoprobe {
namespace {

// The session identifier: uniform in 0..65534 from a generator seeded with the wall clock.
std::uint16_t DrawIdentifier(const WallClock& clock) {
  std::mt19937_64 generator(static_cast<std::uint64_t>(clock.Now()));
  std::uniform_int_distribution<std::uint32_t> identifiers(0, 65534);
  return static_cast<std::uint16_t>(identifiers(generator));
}

// Writes one log line to standard error in a single write; a failure is ignored.
void LogToStandardError(std::string_view line) {
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// Everything the session owns; held behind a pointer so that the core's reference to the
// random source stays valid when the session moves.
struct Session::State {
  State(Address resolved, std::uint16_t identifier)
      : address(std::move(resolved)),
        core(address.family, identifier, NewTrackingUuid(random), random) {}

  Address address;
  SystemRandomSource random;
  SessionCore core;
  std::int64_t reply_limit = 0;
  ReplyHandler handler;
  OpenedHook opened;
};

Result<Session> Session::Create(std::string_view address) {
  auto resolved = Resolve(address);
  if (!resolved) return std::unexpected(resolved.error());
  const SystemWallClock clock;
  return Session(std::make_unique<State>(*std::move(resolved), DrawIdentifier(clock)));
}

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

void Session::SetReplyLimit(std::int64_t limit) { state_->reply_limit = limit; }
void Session::SetReplyHandler(ReplyHandler handler) { state_->handler = std::move(handler); }
void Session::SetOpenedHook(OpenedHook hook) { state_->opened = std::move(hook); }

Result<> Session::Run() {
  auto socket = RawSocket::Open(state_->address);
  if (!socket) return std::unexpected(socket.error());
  // A refused filter only costs wake-ups: the core sorts every message by itself.
  (*socket)->FilterReplies(state_->core.identifier());
  if (state_->opened) {
    if (auto opened = state_->opened(); !opened) return opened;
  }
  auto events = SystemEventSource::Create((*socket)->fd());
  if (!events) return std::unexpected(events.error());
  const SystemWallClock clock;
  const LoopPlatform platform{**socket, *events, clock, LogToStandardError};
  return RunEchoLoop(state_->core, platform, state_->reply_limit, state_->handler);
}

// The loop calls the handler on the thread that runs the session, so a snapshot taken there
// never meets an update halfway.
Snapshot Session::TakeSnapshot() const { return state_->core.statistics().Take(); }

}  // namespace echoprobe
