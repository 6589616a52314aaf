#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "echo/event_source.h"

namespace echoprobe {

// CLOCK_MONOTONIC with a timerfd armed at the absolute deadline, polled with the socket, so
// a schedule of deadlines does not drift however late each wake-up comes.
class SystemEventSource final : public EventSource {
 public:
  // Watches `socket_fd`, which must stay open while the event source is used.
  static Result<SystemEventSource> Create(int socket_fd);

  std::int64_t MonotonicNow() const override;
  Result<> WaitUntil(std::optional<std::int64_t> deadline) override;
  void Pause(std::int64_t duration) override;

 private:
  SystemEventSource(int socket_fd, FileDescriptor timer);

  // Arms the timer at `deadline`, or disarms it, unless it is armed so already.
  Result<> Arm(std::optional<std::int64_t> deadline);

  int socket_fd_;
  FileDescriptor timer_;
  std::optional<std::int64_t> armed_;
};

}  // namespace echoprobe
