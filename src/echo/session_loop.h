#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "echo/session_core.h"

namespace echoprobe {

class EchoSocket;
class EventSource;
class WallClock;

// The period of the request schedule.
inline constexpr std::int64_t kRequestInterval = 1'000'000'000;
// How a failed request after the first is logged: this, ": " and the error.
inline constexpr std::string_view kSendingPacket = "sending packet";
// How often a write refused for lack of buffer space is tried in all, and the pauses
// between the tries (6 ms in all).
inline constexpr int kSendAttempts = 3;
inline constexpr std::int64_t kBufferRetryPause[kSendAttempts - 1] = {2'000'000, 4'000'000};

// Once a read right after a request has found nothing, reads after the requests that follow
// are made only after every this many requests, to find out whether replies come that fast
// again.
inline constexpr std::int64_t kReadAfterSendRetry = 16;

// Takes an error the run goes on after: the log on standard error in the program, a list in
// tests.
using ErrorLog = std::function<void(const Error& error)>;

// The first moment of the schedule start, start + period, ... that lies after `now`: a
// stall of several periods leaves one request due, not a burst.
std::int64_t NextTick(std::int64_t start, std::int64_t now);

// What the echo loop runs on; all of it outlives the loop.
struct LoopPlatform {
  EchoSocket& socket;
  EventSource& events;
  const WallClock& clock;
  ErrorLog log;
};

// Sends the first request at once and returns the moment on the monotonic clock that starts
// the schedule; its failure is the run's error.
Result<std::int64_t> SendFirstRequest(SessionCore& core, const LoopPlatform& platform);

// After SendFirstRequest gave `start`: sends one request a second on the monotonic schedule
// from `start`, and feeds every received message to `core`, calling `handler` for each
// counted reply, all on the calling thread; a message that waits when a request falls due is
// taken first. With `reply_limit` above 0 it sends that many requests in all and returns as
// soon as that many replies were counted; otherwise it runs until the process is ended. A
// read error ends it with that error; a request's failure is logged and the same number goes
// out on the next tick.
Result<> RunEchoLoop(SessionCore& core, const LoopPlatform& platform, std::int64_t start,
                     std::int64_t reply_limit, const ReplyHandler& handler);

}  // namespace echoprobe
