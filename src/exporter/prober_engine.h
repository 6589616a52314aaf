#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "echo/packet.h"
#include "exporter/prober_protocol.h"

namespace echoprobe {
class RandomSource;
class SessionCore;
}  // namespace echoprobe

namespace echoprobe::exporter {

// A target's address as the socket of its family takes it.
union PeerAddress {
  sockaddr_in ipv4;
  sockaddr_in6 ipv6;
};

// Writes one request; the prober's sockets, or a test's fake.
class RequestWriter {
 public:
  virtual ~RequestWriter() = default;
  // 0 when `message` went out to `peer` on the socket of `family`, from `source` (16 bytes,
  // the IPv4 address in the first four; nullptr for the kernel's choice), else the error
  // number.
  virtual int Write(Family family, const PeerAddress& peer, const std::uint8_t* source,
                    std::span<const std::uint8_t> message) = 0;
};

// The prober's logic without any system call: one echo session per target, all on the two
// sockets of the prober, each session with its own identifier on its family's socket (so
// that a reply finds its session in one look-up) and its own tracking UUIDs, matching and
// statistics, as the probe's. Each target keeps its own grid (request k at its start plus k
// intervals), and the targets' starts are spread over their interval, so that N targets do
// not send at one instant. What happens is written as records for the exporter.
class ProberEngine {
 public:
  // `socket_errors`: for IPv4 and IPv6, 0 when the prober has that socket, else the error
  // number of opening it. `random` supplies UUIDs and identifiers and outlives the engine.
  ProberEngine(RandomSource& random, std::array<int, 2> socket_errors);
  ProberEngine(const ProberEngine&) = delete;
  ProberEngine& operator=(const ProberEngine&) = delete;
  ~ProberEngine();

  // Carries out one of the exporter's commands at `now` (monotonic nanoseconds). A malformed
  // one is ignored; false says so.
  bool Apply(const Command& command, std::int64_t now);

  // When the next request falls due; nothing while there is no target.
  std::optional<std::int64_t> NextSend() const;

  // Writes every request due by `now`, stamped with `wall_now`. A target that could not send
  // for a while (the process was stopped) sends once and keeps its grid: no burst.
  void SendDue(std::int64_t now, std::int64_t wall_now, RequestWriter& writer);

  // One ICMP message of `family` that arrived at `receive_time` (wall clock).
  void OnMessage(Family family, std::span<const std::uint8_t> message, std::int64_t receive_time);

  // The records written since the caller last cleared them.
  std::vector<Record>& records() { return records_; }

  std::size_t target_count() const { return slot_of_target_.size(); }
  // The longest echo message any target sends (and so the longest reply it takes).
  std::size_t largest_message() const { return largest_message_; }

 private:
  struct Session;
  struct Due {
    std::int64_t at;
    std::uint32_t slot;
    std::uint32_t target;
    bool operator>(const Due& other) const { return at > other.at; }
  };
  static constexpr std::uint32_t kNoSlot = 0xffffffff;

  void Add(const Command& command, Family family, std::int64_t now);
  void Remove(std::uint32_t target);
  std::optional<std::uint16_t> TakeIdentifier(Family family);
  void Schedule(std::uint32_t slot);
  void SendOne(Session& session, std::int64_t wall_now, RequestWriter& writer);
  void Write(std::uint32_t target, RecordKind kind, std::int64_t value, std::uint16_t code = 0,
             std::uint8_t flags = 0);

  RandomSource& random_;
  std::array<int, 2> socket_errors_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<std::uint32_t, std::uint32_t> slot_of_target_;
  // For each family, the slot of each identifier's session.
  std::array<std::vector<std::uint32_t>, 2> slot_of_identifier_;
  std::array<std::uint16_t, 2> next_identifier_{};
  std::vector<Due> schedule_;  // a min-heap on `at`; entries of ended sessions are skipped
  std::vector<Record> records_;
  std::vector<std::uint8_t> message_;  // a request longer than the core's, built here
  std::size_t largest_message_ = kEchoMessageSize;
};

// Where the target numbered `target` starts in its interval: the golden ratio's multiples
// modulo 1, so that any run of consecutive numbers is spread evenly.
std::int64_t SpreadPhase(std::uint32_t target, std::int64_t interval);

}  // namespace echoprobe::exporter
