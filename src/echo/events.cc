#include "echo/events.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>

#include <cerrno>

#include "base/duration.h"
#include "base/system_error.h"

namespace echoprobe {
namespace {

// "call: system text" for the error number `code`.
Error CallError(std::string_view call, int code) {
  return Error(SystemErrorText(code)).Within(call);
}

}  // namespace

Result<SystemEventSource> SystemEventSource::Create(int socket_fd) {
  FileDescriptor timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timer.get() < 0) return std::unexpected(CallError("timerfd_create", errno));
  return SystemEventSource(socket_fd, std::move(timer));
}

SystemEventSource::SystemEventSource(int socket_fd, FileDescriptor timer)
    : socket_fd_(socket_fd), timer_(std::move(timer)) {}

std::int64_t SystemEventSource::MonotonicNow() const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

Result<> SystemEventSource::Arm(std::optional<std::int64_t> deadline) {
  if (deadline == armed_) return {};
  itimerspec setting{};  // all zero disarms
  // A zero it_value would disarm instead of firing at once: a deadline at or before the
  // clock's start is moved to its first nanosecond, which has passed and fires at once.
  if (deadline) setting.it_value = ToTimespec(*deadline > 0 ? *deadline : 1);
  if (timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
    return std::unexpected(CallError("timerfd_settime", errno));
  }
  armed_ = deadline;
  return {};
}

Result<> SystemEventSource::WaitUntil(std::optional<std::int64_t> deadline) {
  if (auto armed = Arm(deadline); !armed) return armed;
  pollfd watched[] = {{socket_fd_, POLLIN, 0}, {timer_.get(), POLLIN, 0}};
  while (poll(watched, 2, -1) < 0) {
    // No signal handler of ours exists, but a stop and continue can still interrupt.
    if (errno != EINTR) return std::unexpected(CallError("poll", errno));
  }
  if (watched[1].revents & POLLIN) {
    // Take the expiry so the timer is not readable again until armed anew.
    std::uint64_t expirations = 0;
    if (read(timer_.get(), &expirations, sizeof expirations) > 0) armed_.reset();
  }
  return {};
}

void SystemEventSource::Pause(std::int64_t duration) {
  timespec remaining = ToTimespec(duration);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace echoprobe
