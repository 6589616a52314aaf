#pragma once

// Stand-ins for the platform, shared by the unit tests, the fuzz targets and the benchmarks:
// a random source that counts, the replies a peer would send, and a whole simulated network
// (socket, event source and both clocks on one simulated time line).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "echo/echo_socket.h"
#include "echo/event_source.h"
#include "echo/packet.h"
#include "echo/random_source.h"
#include "echo/wall_clock.h"

namespace echoprobe {

// Random bytes counting up from a start value, so every UUID drawn is different and known.
class CountingRandom final : public RandomSource {
 public:
  void Fill(std::span<std::uint8_t> bytes) override {
    for (auto& byte : bytes) byte = next_++;
  }

 private:
  std::uint8_t next_ = 0x80;
};

// A valid tracking UUID with known bytes.
inline TrackingUuid FixedTrackingUuid() {
  return MakeTrackingUuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
}

// Gives an ICMP message a valid checksum again, as a peer does after it changed the message.
// Anything too short to hold a checksum stays as it is.
inline void SealIPv4Checksum(std::span<std::uint8_t> message) {
  if (message.size() < 4) return;
  message[2] = 0;
  message[3] = 0;
  const std::uint16_t checksum = InternetChecksum(message);
  message[2] = static_cast<std::uint8_t>(checksum >> 8);
  message[3] = static_cast<std::uint8_t>(checksum);
}

// The reply a peer would send to `request`, as the socket hands it on: the ICMP message, over
// IPv4 with the checksum the peer computes anew.
inline EchoMessage EchoReplyTo(Family family, const EchoMessage& request) {
  EchoMessage reply = request;
  reply[0] = EchoReplyType(family);
  if (family == Family::kIPv4) SealIPv4Checksum(reply);
  return reply;
}

// The same reply as a vector of its own.
inline std::vector<std::uint8_t> ReplyTo(Family family, const EchoMessage& request) {
  const EchoMessage reply = EchoReplyTo(family, request);
  return {reply.begin(), reply.end()};
}

// The platform of a whole run in one: socket, event source and both clocks, all on simulated
// time. A peer function answers each written request by scheduling deliveries.
class FakeNetwork final : public EchoSocket, public EventSource, public WallClock {
 public:
  // The fake wall clock runs this far ahead of the fake monotonic one.
  static constexpr std::int64_t kWallOffset = 1'766'000'000 * kNanosecondsPerSecond;
  static constexpr std::string_view kBlockedForEver = "fake: would block for ever";
  static constexpr std::string_view kOutOfTime = "fake: out of time";

  // A delivery: its ICMP message, and when the kernel would say it arrived (relative to delivery).
  struct Delivery {
    std::vector<std::uint8_t> bytes;
    std::optional<std::int64_t> kernel_time;
  };
  using Peer = std::function<void(FakeNetwork&, const EchoMessage&)>;

  explicit FakeNetwork(Family of) : family(of) {}

  // The peer echoes every request after `delay`.
  static Peer Echoing(std::int64_t delay) {
    return [delay](FakeNetwork& network, const EchoMessage& request) {
      network.Deliver(network.now + delay, ReplyTo(network.family, request));
    };
  }

  // Makes `bytes` readable at `at`, with a kernel time that much before it, or none.
  void Deliver(std::int64_t at, std::vector<std::uint8_t> bytes,
               std::optional<std::int64_t> kernel_time_early_by = 0) {
    std::optional<std::int64_t> kernel_time;
    if (kernel_time_early_by) kernel_time = kWallOffset + at - *kernel_time_early_by;
    deliveries.emplace(at, Delivery{std::move(bytes), kernel_time});
  }

  std::expected<void, SendFailure> Send(std::span<const std::uint8_t> message) override {
    ++write_attempts;
    if (!write_results.empty()) {
      auto result = write_results.front();
      write_results.pop_front();
      if (!result) return result;
    }
    EchoMessage request{};
    std::copy(message.begin(), message.end(), request.begin());
    written.push_back(request);
    written_at.push_back(now);
    if (peer) peer(*this, request);
    return {};
  }

  Result<std::optional<ReceivedMessage>> Receive(std::span<std::uint8_t> buffer) override {
    ++read_attempts;
    if (read_error) return std::unexpected(*read_error);
    if (deliveries.empty() || deliveries.begin()->first > now) return std::nullopt;
    Delivery delivery = std::move(deliveries.begin()->second);
    deliveries.erase(deliveries.begin());
    const std::size_t size = std::min(buffer.size(), delivery.bytes.size());
    std::copy_n(delivery.bytes.begin(), size, buffer.begin());
    return ReceivedMessage{buffer.first(size), delivery.kernel_time,
                           delivery.bytes.size() > buffer.size()};
  }

  std::int64_t MonotonicNow() const override { return now; }

  // Jumps to the deadline or the next delivery; true when a delivery is due. When neither
  // exists the real loop would block for ever; the fake ends the run instead, as it does once
  // simulated time runs out.
  Result<bool> WaitUntil(std::optional<std::int64_t> deadline) override {
    ++waits;
    std::optional<std::int64_t> wake = deadline;
    if (!deliveries.empty() && (!wake || deliveries.begin()->first < *wake)) {
      wake = deliveries.begin()->first;
    }
    if (stop && (!wake || *wake > stop->first)) {
      // Stopped in the wait and continued: it comes back at once, with what came meanwhile.
      wake = stop->first + stop->second;
      stop.reset();
    }
    if (!wake) return Fail(std::string(kBlockedForEver));
    if (*wake >= end_of_time) return Fail(std::string(kOutOfTime));
    now = std::max(now, *wake);
    return !deliveries.empty() && deliveries.begin()->first <= now;
  }

  void Pause(std::int64_t duration) override {
    pauses.push_back(duration);
    now += duration;
  }

  std::int64_t Now() const override { return kWallOffset + now; }

  Family family;
  std::int64_t now = 5 * kNanosecondsPerSecond;
  std::int64_t end_of_time = std::numeric_limits<std::int64_t>::max();
  Peer peer;
  // A stop of the process from `first` for `second` nanoseconds, as SIGSTOP and SIGCONT make.
  std::optional<std::pair<std::int64_t, std::int64_t>> stop;
  std::multimap<std::int64_t, Delivery> deliveries;
  std::deque<std::expected<void, SendFailure>> write_results;  // then every write succeeds
  std::optional<Error> read_error;
  int write_attempts = 0;
  int read_attempts = 0;
  int waits = 0;
  std::vector<EchoMessage> written;
  std::vector<std::int64_t> written_at;
  std::vector<std::int64_t> pauses;
};

}  // namespace echoprobe
