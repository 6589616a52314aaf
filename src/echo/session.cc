#include "echo/session.h"

#include <random>

#include "echo/echo_socket.h"
#include "echo/event_source.h"
#include "echo/log.h"
#include "echo/random_source.h"
#include "echo/session_loop.h"
#include "echo/wall_clock.h"

namespace echoprobe {

std::uint16_t DrawIdentifier(std::int64_t now) {
  // One number is drawn, so a generator of one word of state will do: a Mersenne twister
  // would seed and draw hundreds of words at every start for it.
  std::minstd_rand generator(static_cast<std::uint64_t>(now));
  std::uniform_int_distribution<std::uint32_t> identifiers(0, 65534);
  return static_cast<std::uint16_t>(identifiers(generator));
}

// Everything the session owns; held behind a pointer so that the references between the
// parts (the core's to the random source, the loop's to the socket) stay valid when the
// session moves.
struct Session::State {
  State(Address resolved, std::uint16_t identifier)
      : address(std::move(resolved)),
        core(address.family, identifier, NewTrackingUuid(random), random) {}

  // What the loop runs on; after Attach.
  LoopPlatform Platform() {
    return {*socket, *events, clock, [this](const Error& error) { LogError(clock.Now(), error); }};
  }

  Address address;
  LinuxRandomSource random;
  SessionCore core;
  LinuxWallClock clock;
  std::unique_ptr<LinuxEchoSocket> socket;
  std::unique_ptr<LinuxEventSource> events;
  std::int64_t start = 0;  // of the schedule, on the monotonic clock
};

Result<Session> Session::Create(std::string_view address) {
  auto resolved = Resolve(address);
  if (!resolved) return std::unexpected(resolved.error());
  const LinuxWallClock clock;
  return Session(std::make_unique<State>(*std::move(resolved), DrawIdentifier(clock.Now())));
}

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const Address& Session::peer() const { return state_->address; }

Result<> Session::Attach(FileDescriptor raw_socket) {
  auto socket =
      LinuxEchoSocket::SetUp(std::move(raw_socket), state_->address, state_->core.identifier());
  if (!socket) return std::unexpected(socket.error());
  state_->socket = *std::move(socket);
  state_->events =
      std::make_unique<LinuxEventSource>(LinuxEventSource::Create(state_->socket->fd()));
  return {};
}

Result<> Session::SendFirstRequest() {
  auto start = echoprobe::SendFirstRequest(state_->core, state_->Platform());
  if (!start) return std::unexpected(start.error());
  state_->start = *start;
  return {};
}

Result<> Session::Run(std::int64_t reply_limit, const ReplyHandler& handler) {
  return RunEchoLoop(state_->core, state_->Platform(), state_->start, reply_limit, handler);
}

}  // namespace echoprobe
