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

// Far more messages than wait after a stall, when no request went out: only a bound, so that
// a stream that passes the kernel's filters holds a request that fell due back but briefly.
constexpr int kMostReadBeforeRequest = 64;

// The state of one run of the echo loop.
class EchoLoop {
 public:
  EchoLoop(SessionCore& core, const LoopPlatform& platform, std::int64_t reply_limit,
           const ReplyHandler& handler)
      : core_(core), platform_(platform), reply_limit_(reply_limit), handler_(handler) {}

  Result<> Run(std::int64_t start);

 private:
  // What a read of the socket came to.
  enum class Read { kNothing, kMessage, kLimitReached };

  bool Limited() const { return reply_limit_ > 0; }
  bool AllSent() const { return Limited() && core_.statistics().sent() >= reply_limit_; }
  bool AllCounted() const { return Limited() && core_.statistics().received() >= reply_limit_; }

  // Sends the request that fell due; a failure is logged and the run goes on.
  void Tick();
  // Reads the reply that may already wait after a request, where such reads have found it.
  Result<Read> ReadAfterSend();
  // Reads and processes the messages that wait, up to kMostReadBeforeRequest.
  Result<Read> ReceiveWaiting();
  // Reads and processes one message, if one waits.
  Result<Read> ReceiveOne();

  SessionCore& core_;
  const LoopPlatform& platform_;
  const std::int64_t reply_limit_;
  const ReplyHandler& handler_;
  // Whether the last read right after a request found a message.
  bool reply_follows_send_ = true;
  std::array<std::uint8_t, kReceiveBufferSize> buffer_{};
};

[[gnu::hot]] Result<> EchoLoop::Run(std::int64_t start) {
  std::optional<std::int64_t> next_tick;
  if (!AllSent()) next_tick = start + kRequestInterval;
  auto read = ReadAfterSend();
  if (!read) return std::unexpected(read.error());
  if (*read == Read::kLimitReached) return {};
  // One message per wake-up: the wait, asked again, comes back at once while more wait, so
  // no read is spent on finding the socket empty.
  for (;;) {
    auto waiting = platform_.events.WaitUntil(next_tick);
    if (!waiting) return std::unexpected(waiting.error());
    if (*waiting) {
      read = ReceiveOne();
      if (!read) return std::unexpected(read.error());
      if (*read == Read::kLimitReached) return {};
    }
    if (!next_tick || platform_.events.MonotonicNow() < *next_tick) continue;
    // What waits when a request falls due came before it, as the request goes out only now:
    // taken first, the lines after a stall follow the wire's order.
    if (*waiting) {
      read = ReceiveWaiting();
      if (!read) return std::unexpected(read.error());
      if (*read == Read::kLimitReached) return {};
    }
    Tick();
    next_tick.reset();
    if (!AllSent()) next_tick = NextTick(start, platform_.events.MonotonicNow());
    read = ReadAfterSend();
    if (!read) return std::unexpected(read.error());
    if (*read == Read::kLimitReached) return {};
  }
}

// Writes the next request, trying again briefly while the kernel lacks buffer space.
[[gnu::hot]] Result<> Send(SessionCore& core, const LoopPlatform& platform) {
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

[[gnu::hot]] void EchoLoop::Tick() {
  if (auto sent = Send(core_, platform_); !sent) {
    platform_.log(sent.error().Within(kSendingPacket));
  }
}

[[gnu::hot]] Result<EchoLoop::Read> EchoLoop::ReadAfterSend() {
  // Over loopback, and to a peer as near, the reply is queued before the write returns: one
  // read then takes it, where a wait for it would cost a call more. To a peer further away
  // such a read finds nothing, so it is made again only now and then until one finds a reply.
  if (!reply_follows_send_ && core_.statistics().sent() % kReadAfterSendRetry != 0) {
    return Read::kNothing;
  }
  auto read = ReceiveOne();
  if (read) reply_follows_send_ = *read != Read::kNothing;
  return read;
}

[[gnu::hot]] Result<EchoLoop::Read> EchoLoop::ReceiveWaiting() {
  for (int read = 0; read < kMostReadBeforeRequest; ++read) {
    auto received = ReceiveOne();
    if (!received || *received != Read::kMessage) return received;
  }
  return Read::kMessage;
}

[[gnu::hot]] Result<EchoLoop::Read> EchoLoop::ReceiveOne() {
  auto received = platform_.socket.Receive(buffer_);
  if (!received) return std::unexpected(received.error());
  const std::optional<ReceivedMessage>& waiting = *received;
  if (!waiting.has_value()) return Read::kNothing;
  const ReceivedMessage& message = *waiting;
  // What is left of a message the kernel cut short can pass no check of the whole of it.
  if (message.truncated) return Read::kMessage;
  const std::int64_t receive_time =
      message.kernel_time.has_value() ? *message.kernel_time : platform_.clock.Now();
  const auto reply = core_.OnMessage(message.message, receive_time);
  if (!reply) return Read::kMessage;
  if (handler_) handler_(*reply, core_.statistics().Take());
  return AllCounted() ? Read::kLimitReached : Read::kMessage;
}

}  // namespace

[[gnu::hot]] std::int64_t NextTick(std::int64_t start, std::int64_t now) {
  if (now < start) return start;
  return start + ((now - start) / kRequestInterval + 1) * kRequestInterval;
}

Result<std::int64_t> SendFirstRequest(SessionCore& core, const LoopPlatform& platform) {
  const std::int64_t start = platform.events.MonotonicNow();
  if (auto first = Send(core, platform); !first) return std::unexpected(first.error());
  return start;
}

[[gnu::hot]] Result<> RunEchoLoop(SessionCore& core, const LoopPlatform& platform,
                                  std::int64_t start, std::int64_t reply_limit,
                                  const ReplyHandler& handler) {
  return EchoLoop(core, platform, reply_limit, handler).Run(start);
}

}  // namespace echoprobe
