#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "echo/session_core.h"
#include "echo/startup_hooks.h"

namespace echoprobe {

// One echo session against one resolved address.
class Session {
 public:
  // Resolves `address` once; fails on an empty or unresolvable address.
  static Result<Session> Create(std::string_view address);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Above 0: stop after that many requests sent and end once that many replies counted.
  void SetReplyLimit(std::int64_t limit);
  void SetReplyHandler(ReplyHandler handler);
  void SetStartupHooks(StartupHooks hooks);

  // Opens the socket, reaches the ready point, then sends and receives until the run ends;
  // blocks.
  Result<> Run();

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace echoprobe
