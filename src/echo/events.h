#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "echo/event_source.h"

namespace echoprobe {

// CLOCK_MONOTONIC and a ppoll of the socket whose timeout is worked out afresh from the
// absolute deadline at every wait, so a schedule of deadlines does not drift however late
// each wake-up comes, and no timer needs a call of its own.
class SystemEventSource final : public EventSource {
 public:
  // Watches `socket_fd`, which must stay open while the event source is used. Sets the
  // process's sticky timeouts where it may, so that an interrupted wait comes back to work its
  // timeout out afresh.
  static SystemEventSource Create(int socket_fd);

  std::int64_t MonotonicNow() const override;
  Result<bool> WaitUntil(std::optional<std::int64_t> deadline) override;
  void Pause(std::int64_t duration) override;

 private:
  explicit SystemEventSource(int socket_fd) : socket_fd_(socket_fd) {}

  int socket_fd_;
};

}  // namespace echoprobe
