#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "echo/resolve.h"
#include "echo/session_core.h"

namespace echoprobe {

class WallClock;

// The session identifier for the wall-clock reading `now`: uniform in 0..65534.
std::uint16_t DrawIdentifier(std::int64_t now);

// One echo session against one resolved address: the session core and the Linux parts it
// runs on, wired together. Each step is called once, in the order declared here; run.cc
// puts the privilege and confinement steps between them.
class Session {
 public:
  // Resolves `address` once and draws the identifier; fails on an empty or unresolvable
  // address.
  static Result<Session> Create(std::string_view address);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // The resolved address, whose family the raw socket is opened for.
  const Address& peer() const;

  // Takes the raw socket opened for peer()'s family and sets it and the loop's wait up.
  Result<> Attach(FileDescriptor raw_socket);

  // Sends the first request, which starts the schedule; its failure is the run's error.
  Result<> SendFirstRequest();

  // Sends and receives until the run ends, calling `handler` for every counted reply; above
  // 0, `reply_limit` requests in all are sent and the run ends once that many replies were
  // counted. Blocks.
  Result<> Run(std::int64_t reply_limit, const ReplyHandler& handler);

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace echoprobe
