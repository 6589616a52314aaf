#include "echo/session_loop.h"

#include <array>
#include <optional>

#include "echo/echo_socket.h"
#include "echo/event_source.h"
#include "echo/wall_clock.h"

namespace echoprobe {
namespace {

// Large enough for what the kernel puts in front of a message (an IPv4 header with the most
// options, 60 bytes) and the 32 bytes read after it; longer messages are cut here by the
// kernel, which is harmless.
constexpr std::size_t kReceiveBufferSize = 2048;

// The state of one run of the echo loop.
class EchoLoop {
 public:
  EchoLoop(SessionCore& core, const LoopPlatform& platform, std::int64_t reply_limit,
           const ReplyHandler& handler)
      : core_(core), platform_(platform), reply_limit_(reply_limit), handler_(handler) {}

  Result<> Run(std::int64_t start);

 private:
  bool Limited() const { return reply_limit_ > 0; }
  bool AllSent() const { return Limited() && core_.statistics().sent() >= reply_limit_; }
  bool AllCounted() const { return Limited() && core_.statistics().received() >= reply_limit_; }

  // Sends the request that fell due; a failure is logged and the run goes on.
  void Tick();
  // Reads and processes the message waiting; true once the reply limit is reached.
  Result<bool> ReceiveOne();

  SessionCore& core_;
  const LoopPlatform& platform_;
  const std::int64_t reply_limit_;
  const ReplyHandler& handler_;
  std::array<std::uint8_t, kReceiveBufferSize> buffer_{};
};

Result<> EchoLoop::Run(std::int64_t start) {
  std::optional<std::int64_t> next_tick;
  if (!AllSent()) next_tick = start + kRequestInterval;
  // One message per wake-up: the wait, asked again, comes back at once while more wait, so
  // no read is spent on finding the socket empty, and a request that fell due in a flood
  // goes first.
  for (;;) {
    auto waiting = platform_.events.WaitUntil(next_tick);
    if (!waiting) return std::unexpected(waiting.error());
    if (next_tick && platform_.events.MonotonicNow() >= *next_tick) {
      Tick();
      next_tick.reset();
      if (!AllSent()) next_tick = NextTick(start, platform_.events.MonotonicNow());
    }
    if (!*waiting) continue;
    auto done = ReceiveOne();
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
}

// Writes the next request, trying again briefly while the kernel lacks buffer space.
Result<> Send(SessionCore& core, const LoopPlatform& platform) {
  for (int attempt = 1;; ++attempt) {
    // Built anew for every try, so the send time is that of the write that succeeds.
    auto written = platform.socket.Send(core.BuildRequest(platform.clock.Now()));
    if (written) break;
    if (!written.error().out_of_buffer_space || attempt == kSendAttempts) {
      return std::unexpected(written.error().error);
    }
    platform.events.Pause(kBufferRetryPause[attempt - 1]);
  }
  core.OnSent();
  return {};
}

void EchoLoop::Tick() {
  if (auto sent = Send(core_, platform_); !sent) {
    platform_.log(sent.error().Within(kSendingPacket));
  }
}

Result<bool> EchoLoop::ReceiveOne() {
  auto received = platform_.socket.Receive(buffer_);
  if (!received) return std::unexpected(received.error());
  const std::optional<ReceivedMessage>& waiting = *received;
  if (!waiting.has_value()) return false;
  const ReceivedMessage& message = *waiting;
  // What is left of a message the kernel cut short can pass no check of the whole of it.
  if (message.truncated) return false;
  const std::int64_t receive_time =
      message.kernel_time.has_value() ? *message.kernel_time : platform_.clock.Now();
  const auto reply = core_.OnMessage(message.message, receive_time);
  if (!reply) return false;
  if (handler_) handler_(*reply, core_.statistics().Take());
  return AllCounted();
}

}  // namespace

std::int64_t NextTick(std::int64_t start, std::int64_t now) {
  if (now < start) return start;
  return start + ((now - start) / kRequestInterval + 1) * kRequestInterval;
}

Result<std::int64_t> SendFirstRequest(SessionCore& core, const LoopPlatform& platform) {
  const std::int64_t start = platform.events.MonotonicNow();
  if (auto first = Send(core, platform); !first) return std::unexpected(first.error());
  return start;
}

Result<> RunEchoLoop(SessionCore& core, const LoopPlatform& platform, std::int64_t start,
                     std::int64_t reply_limit, const ReplyHandler& handler) {
  return EchoLoop(core, platform, reply_limit, handler).Run(start);
}

}  // namespace echoprobe
