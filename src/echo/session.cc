#include "echo/session.h"

#include <random>

#include "echo/events.h"
#include "echo/log.h"
#include "echo/random_source.h"
#include "echo/raw_socket.h"
#include "echo/resolve.h"
#include "echo/session_loop.h"
#include "echo/time_zone.h"
#include "echo/wall_clock.h"

namespace echoprobe {
namespace {

// The session identifier: uniform in 0..65534 from a generator seeded with the wall clock.
// One number is drawn, so a generator of one word of state will do: seeding and first
// drawing the 312 words of a Mersenne twister cost every start a few microseconds.
std::uint16_t DrawIdentifier(const WallClock& clock) {
  std::minstd_rand generator(static_cast<std::uint64_t>(clock.Now()));
  std::uniform_int_distribution<std::uint32_t> identifiers(0, 65534);
  return static_cast<std::uint16_t>(identifiers(generator));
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
  StartupHooks hooks;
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
void Session::SetStartupHooks(StartupHooks hooks) { state_->hooks = std::move(hooks); }

Result<> Session::Run() {
  auto socket = RawSocket::Open(state_->address, state_->core.identifier(), state_->hooks);
  if (!socket) return std::unexpected(socket.error());
  SystemEventSource events = SystemEventSource::Create((*socket)->fd());
  if (state_->hooks.ready) {
    if (auto ready = state_->hooks.ready(); !ready) return ready;
  }
  // What the first request need not wait for comes after it, before anything is read: the
  // time zone, read from its file once so that a log line (none comes before the second
  // request) works the local time out from memory, and then the running point.
  TimeZone zone;
  const SystemWallClock clock;
  const LoopPlatform platform{
      **socket, events, clock,
      [&clock, &zone](const Error& error) { LogError(clock.Now(), zone, error); },
      [this, &zone]() -> Result<> {
        zone = TimeZone::Load();
        if (state_->hooks.running) return state_->hooks.running();
        return {};
      }};
  return RunEchoLoop(state_->core, platform, state_->reply_limit, state_->handler);
}

}  // namespace echoprobe
