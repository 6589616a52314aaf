// The session core without a socket: every request is built and marked sent, and its reply
// delivered as the raw socket would (over IPv4 behind a 20-byte IP header), with 1% of the
// replies lost, 1% delivered twice, and 20% more messages that are foreign (half another
// identifier, half this identifier with a foreign tracking UUID).
//
// Reported per run: ns_per_message (all the work divided by the messages delivered), and
// heap_per_65536 (heap bytes held at the end, beyond what the fresh core held, per 65,536
// requests; meaningful from 10^6 requests, where the sequence numbers have wrapped).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "echo/packet.h"
#include "echo/session_core.h"
#include "testing/fakes.h"

namespace echoprobe {
namespace {

constexpr std::uint16_t kIdentifier = 0x4242;
constexpr std::int64_t kFirstSendTime = 1'700'000'000'000'000'000;
constexpr std::int64_t kInterval = 1'000'000'000;
constexpr std::int64_t kRoundTrip = 250'000;
constexpr std::int64_t kRequestsPerUuid = 65536;

// Builds the ICMP message the socket hands on for one echo reply.
class Delivery {
 public:
  explicit Delivery(Family family) : family_(family) {}

  // The reply to `request`.
  std::span<const std::uint8_t> Reply(const EchoMessage& request) {
    bytes_ = EchoReplyTo(family_, request);
    return bytes_;
  }

  // The last reply with another identifier.
  std::span<const std::uint8_t> ForeignIdentifier() {
    bytes_[4] ^= 0x5a;
    return bytes_;
  }

  // The last reply with this identifier but a foreign tracking UUID.
  std::span<const std::uint8_t> ForeignUuid() {
    bytes_[4] = kIdentifier >> 8;
    bytes_[5] = kIdentifier & 0xff;
    bytes_[8 + 8 + 3] ^= 0xa5;
    return bytes_;
  }

 private:
  Family family_;
  EchoMessage bytes_{};
};

std::size_t HeapInUse() { return mallinfo2().uordblks; }

void SessionCoreMessages(benchmark::State& state) {
  const std::int64_t requests = state.range(0);
  const Family family = state.range(1) == 4 ? Family::kIPv4 : Family::kIPv6;
  std::int64_t messages = 0;
  std::int64_t counted = 0;
  double growth = 0;
  std::size_t tracked = 0;
  for (auto _ : state) {
    CountingRandom random;  // the same UUIDs in every run
    SessionCore core(family, kIdentifier, NewTrackingUuid(random), random);
    Delivery delivery(family);
    const std::size_t heap_at_start = HeapInUse();
    std::int64_t send_time = kFirstSendTime;
    for (std::int64_t i = 0; i < requests; ++i, send_time += kInterval) {
      const EchoMessage request = core.BuildRequest(send_time);
      core.OnSent();
      const std::int64_t receive_time = send_time + kRoundTrip;
      const auto reply = delivery.Reply(request);
      const int slot = static_cast<int>(i % 100);
      if (slot != 7) {
        counted += core.OnMessage(reply, receive_time).has_value();
        ++messages;
      }
      if (slot == 42) {
        counted += core.OnMessage(reply, receive_time + kRoundTrip).has_value();
        ++messages;
      }
      if (i % 10 == 3) {
        benchmark::DoNotOptimize(core.OnMessage(delivery.ForeignIdentifier(), receive_time));
        ++messages;
      }
      if (i % 10 == 8) {
        benchmark::DoNotOptimize(core.OnMessage(delivery.ForeignUuid(), receive_time));
        ++messages;
      }
    }
    benchmark::DoNotOptimize(core.statistics().Take());
    growth = static_cast<double>(HeapInUse() - heap_at_start);
    tracked = core.tracked_uuid_count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ns_per_message"] = benchmark::Counter(
      static_cast<double>(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["messages"] = static_cast<double>(messages) / iterations;
  state.counters["counted"] = static_cast<double>(counted) / iterations;
  state.counters["heap_per_65536"] = growth * kRequestsPerUuid / static_cast<double>(requests);
  state.counters["tracked_uuids"] = static_cast<double>(tracked);
}

BENCHMARK(SessionCoreMessages)
    ->ArgNames({"requests", "ip"})
    ->ArgsProduct({{10'000, 100'000, 1'000'000, 10'000'000}, {4, 6}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace echoprobe

BENCHMARK_MAIN();
