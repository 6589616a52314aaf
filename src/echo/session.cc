#include "echo/session.h"

#include <time.h>

#include "echo/clock.h"

namespace echoprobe {

std::int64_t SystemWallClock::Now() const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Session::State {
  Statistics statistics;
};

Result<Session> Session::Create(std::string_view address) {
  if (address.empty()) return Fail("addr cannot be empty");
  return Session(std::make_unique<State>());
}

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

void Session::SetReplyLimit(std::int64_t) {}
void Session::SetReplyHandler(ReplyHandler) {}
void Session::SetOpenedHook(OpenedHook) {}
Result<> Session::Run() { return {}; }
Snapshot Session::TakeSnapshot() const { return state_->statistics.Take(); }

}  // namespace echoprobe
