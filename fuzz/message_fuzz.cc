// Drives a session core without a socket through any mix of sends, write failures, bursts
// of requests, echoed replies (mutated, cut short, behind IPv4 headers with options) and raw
// messages of 0 to 1500 bytes, and checks every request, every counting decision and the
// statistics against a plain model of the awaited requests.
//
// Input: one byte that picks the family, then records until the input ends, each an
// operation byte and its operands (see the Run* functions).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "echo/packet.h"
#include "echo/session_core.h"
#include "echo/statistics.h"
#include "fuzz/fuzz_input.h"
#include "testing/fakes.h"

namespace echoprobe::fuzz {
namespace {

constexpr std::uint16_t kIdentifier = 0x1d2c;
constexpr TrackingUuid kFirstUuid = {0x6f, 0x1c, 0x3a, 0x52, 0x90, 0x0e, 0x4b, 0x7d,
                                     0xa1, 0x22, 0x5e, 0x33, 0x84, 0x45, 0xc6, 0x57};
constexpr std::size_t kMaxDelivered = 1500;
// A wrap takes 65,536 sends, some milliseconds even unchecked, so an input gets one and a
// few thousand requests besides; the mutator would otherwise make every input a long one.
constexpr std::size_t kMaxSentPerInput = 65'536 + 4'096;
constexpr std::size_t kMaxBurst = 32;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kCheckedAtEachEnd = 8;

std::uint64_t ReadBigEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

// A request written to the wire, as the peer echoes it.
struct SentRequest {
  TrackingUuid uuid;
  std::uint16_t sequence = 0;
  std::int64_t send_time = 0;
};

// The awaited requests as a plain model: per tracking UUID, which sequence numbers await a
// reply; and the round trips counted so far.
class Model {
 public:
  // From now on requests go out under `uuid`.
  void Track(const TrackingUuid& uuid) {
    newest_ = &awaited_.try_emplace(uuid, 65536, false).first->second;
  }
  // A request went out under the newest UUID.
  __attribute__((no_sanitize("coverage"))) void Await(std::uint16_t sequence) {
    (*newest_)[sequence] = true;
    ++sent_;
  }
  bool IsAwaited(const TrackingUuid& uuid, std::uint16_t sequence) const {
    const auto found = awaited_.find(uuid);
    return found != awaited_.end() && found->second[sequence];
  }
  void Answer(const TrackingUuid& uuid, std::uint16_t sequence, std::int64_t round_trip) {
    awaited_[uuid][sequence] = false;
    ++received_;
    lowest_ = received_ == 1 ? round_trip : std::min(lowest_, round_trip);
    highest_ = received_ == 1 ? round_trip : std::max(highest_, round_trip);
  }

  std::int64_t sent() const { return sent_; }
  std::int64_t received() const { return received_; }
  std::int64_t lowest() const { return lowest_; }
  std::int64_t highest() const { return highest_; }

 private:
  std::map<TrackingUuid, std::vector<bool>> awaited_;
  std::vector<bool>* newest_ = nullptr;
  std::int64_t sent_ = 0;
  std::int64_t received_ = 0;
  std::int64_t lowest_ = 0;
  std::int64_t highest_ = 0;
};

class Driver {
 public:
  explicit Driver(Family family) : core_(family, kIdentifier, kFirstUuid, random_) {
    model_.Track(kFirstUuid);
  }

  void Run(FuzzInput& input) {
    while (!input.empty()) {
      switch (input.TakeByte() % 4) {
        case 0:
          RunSend(input);
          break;
        case 1:
          RunRaw(input);
          break;
        case 2:
          RunEcho(input);
          break;
        case 3:
          RunBurst(input);
          break;
      }
      CheckStatistics();
    }
  }

 private:
  // Operands: a flags byte (bit 0: the write fails) and the send time (8 bytes).
  void RunSend(FuzzInput& input) {
    const bool write_fails = (input.TakeByte() & 1) != 0;
    Send(input.TakeInteger<std::int64_t>(), write_fails, true);
  }

  // Operands: the request count (1 byte: 255 sends up to and including number 65535, so
  // that the numbering wraps, once an input; otherwise 1 to 32 requests) and the first send
  // time (8 bytes).
  void RunBurst(FuzzInput& input) {
    const std::uint8_t count_byte = input.TakeByte();
    const bool wraps = count_byte == 0xff && !wrapped_;
    wrapped_ = wrapped_ || wraps;
    const std::size_t count = wraps ? 65536 - std::size_t{core_.next_sequence()}
                                    : std::size_t{count_byte} % kMaxBurst + 1;
    const std::int64_t first = input.TakeInteger<std::int64_t>();
    // Building, checking and remembering every request of a wrap would make such inputs
    // far slower than the rest; the first and last few show the same.
    const auto send_time = [first](std::size_t i) {
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + i);
    };
    const std::size_t checked = wraps ? kCheckedAtEachEnd : count;
    for (std::size_t i = 0; i < checked; ++i) Send(send_time(i), false, true);
    if (count > 2 * checked) SendUnchecked(count - 2 * checked);
    for (std::size_t i = std::max(checked, count - checked); i < count; ++i) {
      Send(send_time(i), false, true);
    }
  }

  // `count` requests written without a look at them, out of the echo operation's reach.
  // Left out of coverage: the mutator learns nothing from this loop, which runs 65,536 times.
  __attribute__((no_sanitize("coverage"))) void SendUnchecked(std::size_t count) {
    count = std::min<std::size_t>(count, kMaxSentPerInput - model_.sent());
    for (std::size_t i = 0; i < count; ++i) {
      model_.Await(core_.next_sequence());
      core_.OnSent();
    }
  }

  // Operands: the length (2 bytes, taken modulo 1501), the receive time (8 bytes) and the
  // message bytes as delivered.
  void RunRaw(FuzzInput& input) {
    const std::size_t length = input.TakeInteger<std::uint16_t>() % (kMaxDelivered + 1);
    const std::int64_t receive_time = input.TakeInteger<std::int64_t>();
    const std::span<const std::uint8_t> bytes = input.TakeBytes(length);
    Deliver(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), receive_time);
  }

  // Operands: which sent request comes back (2 bytes: 0 the newest, 1 the one before, and so
  // on, modulo the number sent), the receive time (8 bytes), the IPv4 option words (1 byte,
  // modulo 11) and their bytes, the kept length (1 byte: 0 keeps all, otherwise modulo 33),
  // a count of (offset, xor) pairs (1 byte, modulo 8) and the pairs, which corrupt the
  // echoed message, and whether the peer then computes the IPv4 checksum anew (1 byte, odd:
  // yes), as one that changed the message on purpose would.
  void RunEcho(FuzzInput& input) {
    const std::uint16_t pick = input.TakeInteger<std::uint16_t>();
    const std::int64_t receive_time = input.TakeInteger<std::int64_t>();
    const std::size_t option_words = input.TakeByte() % 11;
    const std::span<const std::uint8_t> options = input.TakeBytes(option_words * 4);
    const std::uint8_t keep = input.TakeByte();
    const std::span<const std::uint8_t> corruptions = input.TakeBytes((input.TakeByte() % 8) * 2);
    const bool sealed = (input.TakeByte() & 1) != 0;
    if (sent_.empty()) return;

    const SentRequest& request = sent_[sent_.size() - 1 - pick % sent_.size()];
    EchoFields fields;
    fields.type = EchoReplyType(core_.family());
    fields.identifier = kIdentifier;
    fields.sequence = request.sequence;
    fields.send_time = request.send_time;
    fields.uuid = request.uuid;
    EchoMessage echoed = BuildEcho(core_.family(), fields);
    for (std::size_t i = 0; i + 1 < corruptions.size(); i += 2) {
      echoed[corruptions[i] % echoed.size()] ^= corruptions[i + 1];
    }
    const std::size_t kept = keep == 0 ? echoed.size() : keep % (echoed.size() + 1);

    std::vector<std::uint8_t> delivered;
    if (core_.family() == Family::kIPv4) {
      delivered.assign(kIpv4Header, 0);
      delivered[0] = static_cast<std::uint8_t>(0x40 | (5 + option_words));
      delivered[9] = 1;  // protocol: ICMP
      delivered.insert(delivered.end(), options.begin(), options.end());
      delivered.resize(kIpv4Header + option_words * 4, 0);
    }
    delivered.insert(delivered.end(), echoed.begin(), echoed.begin() + kept);
    if (sealed && core_.family() == Family::kIPv4) {
      SealIPv4Checksum(std::span(delivered).subspan(kIpv4Header + option_words * 4));
    }
    Deliver(std::move(delivered), receive_time);
  }

  // One request: built and checked when `built`, then written, or not when `write_fails`.
  void Send(std::int64_t send_time, bool write_fails, bool built) {
    if (model_.sent() >= static_cast<std::int64_t>(kMaxSentPerInput)) return;
    const std::uint16_t sequence = core_.next_sequence();
    const TrackingUuid& uuid = core_.newest_uuid();
    if (built) {
      const EchoMessage request = core_.BuildRequest(send_time);
      CheckRequest(request, send_time, sequence, uuid);
      if (write_fails) {
        Require(core_.BuildRequest(send_time) == request, "a failed write sends the same again");
      }
    }
    if (write_fails) return;
    sent_.push_back({uuid, sequence, send_time});
    core_.OnSent();
    model_.Await(sequence);

    if (sequence == std::numeric_limits<std::uint16_t>::max()) {
      Require(core_.next_sequence() == 0 && core_.newest_uuid() != sent_.back().uuid,
              "after number 65535 a new UUID starts again at 0");
      CheckUuid(core_.newest_uuid());
      model_.Track(core_.newest_uuid());
    } else {
      Require(core_.next_sequence() == sequence + 1 && core_.newest_uuid() == sent_.back().uuid,
              "each request sent moves on to the next number");
    }
  }

  void CheckRequest(const EchoMessage& request, std::int64_t send_time, std::uint16_t sequence,
                    const TrackingUuid& uuid) const {
    const std::span<const std::uint8_t> bytes(request);
    Require(bytes[0] == EchoRequestType(core_.family()) && bytes[1] == 0, "request type");
    Require(ReadBigEndian(bytes.subspan(4, 2)) == kIdentifier, "request identifier");
    Require(ReadBigEndian(bytes.subspan(6, 2)) == sequence, "request sequence number");
    Require(ReadBigEndian(bytes.subspan(8, 8)) == static_cast<std::uint64_t>(send_time),
            "request send time");
    Require(std::equal(uuid.begin(), uuid.end(), bytes.begin() + 16), "request tracking UUID");
    if (core_.family() == Family::kIPv4) {
      Require(InternetChecksum(bytes) == 0, "an IPv4 request carries a valid checksum");
    } else {
      Require(bytes[2] == 0 && bytes[3] == 0, "an IPv6 request leaves the checksum to the kernel");
    }
  }

  static void CheckUuid(const TrackingUuid& uuid) {
    Require((uuid[6] >> 4) == 4 && (uuid[8] & 0xc0) == 0x80, "a version 4 UUID");
  }

  // The ICMP message inside `delivered`: behind an IPv4 header of IHL words, or all of it.
  std::optional<std::span<const std::uint8_t>> Message(
      std::span<const std::uint8_t> delivered) const {
    if (core_.family() == Family::kIPv6) return delivered;
    if (delivered.size() < kIpv4Header || (delivered[0] >> 4) != 4) return std::nullopt;
    const std::size_t header = std::size_t{delivered[0] & 0x0fu} * 4;
    if (header < kIpv4Header || header > delivered.size()) return std::nullopt;
    return delivered.subspan(header);
  }

  // Whether the 16-bit big-endian words of `message` (an odd last byte padded with zero) sum,
  // in one's complement, to all ones: its Internet checksum holds.
  static bool ChecksumHolds(std::span<const std::uint8_t> message) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
      sum += i % 2 == 0 ? std::uint64_t{message[i]} << 8 : message[i];
    }
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
  }

  static std::int64_t Saturated(Int128 value) {
    return static_cast<std::int64_t>(std::clamp<Int128>(
        value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
  }

  void Deliver(std::vector<std::uint8_t> delivered, std::int64_t receive_time) {
    // What the model expects: a reply of this family, over IPv4 with a checksum that holds
    // over the whole message, with this identifier, under a tracking UUID of this session and
    // a sequence number still awaited under it.
    std::optional<CountedReply> expected;
    TrackingUuid uuid{};
    const auto message = Message(delivered);
    if (message && (core_.family() == Family::kIPv6 || ChecksumHolds(*message))) {
      EchoMessage padded{};
      std::copy_n(message->begin(), std::min(message->size(), padded.size()), padded.begin());
      const std::span<const std::uint8_t> bytes(padded);
      std::copy_n(bytes.begin() + 16, uuid.size(), uuid.begin());
      const auto sequence = static_cast<std::uint16_t>(ReadBigEndian(bytes.subspan(6, 2)));
      const auto send_time = static_cast<std::int64_t>(ReadBigEndian(bytes.subspan(8, 8)));
      if (bytes[0] == EchoReplyType(core_.family()) &&
          ReadBigEndian(bytes.subspan(4, 2)) == kIdentifier && model_.IsAwaited(uuid, sequence)) {
        expected = CountedReply{Saturated(Int128{receive_time} - send_time), sequence};
      }
    }

    // The socket hands on the message inside, or an empty one when what came in front of it
    // was malformed.
    const std::optional<CountedReply> counted =
        core_.OnMessage(message.value_or(std::span<const std::uint8_t>()), receive_time);
    Require(counted.has_value() == expected.has_value(),
            "a message counts exactly when it answers an awaited request");
    if (!counted || !expected) return;
    Require(counted->sequence == expected->sequence, "the counted sequence number");
    Require(counted->round_trip == expected->round_trip,
            "the round trip is the receive time less the echoed send time");
    model_.Answer(uuid, counted->sequence, counted->round_trip);
  }

  void CheckStatistics() const {
    const Snapshot snapshot = core_.statistics().Take();
    Require(snapshot.sent == model_.sent(), "every request written is counted as sent");
    Require(snapshot.received == model_.received(), "every counted reply is received");
    Require(snapshot.received <= snapshot.sent, "received never exceeds sent");
    Require(snapshot.loss_percent >= 0 && snapshot.loss_percent <= 100, "loss in [0, 100]");
    if (snapshot.sent > 0) {
      const double loss = static_cast<double>(snapshot.sent - snapshot.received) /
                          static_cast<double>(snapshot.sent) * 100;
      Require(snapshot.loss_percent == loss, "loss is the unanswered share of requests sent");
    }
    if (snapshot.received == 0) {
      Require(snapshot.max_round_trip == 0 && snapshot.mean_round_trip == 0 &&
                  snapshot.standard_deviation == 0,
              "figures start at 0");
      return;
    }
    Require(snapshot.max_round_trip == std::max<std::int64_t>(0, model_.highest()),
            "max is the largest round trip, at least 0");
    Require(
        snapshot.mean_round_trip >= model_.lowest() && snapshot.mean_round_trip <= model_.highest(),
        "the mean lies between the smallest and largest round trip");
    const Int128 spread = Int128{model_.highest()} - model_.lowest();
    Require(snapshot.standard_deviation >= 0 && snapshot.standard_deviation <= spread,
            "the deviation is at most the spread of the round trips");
  }

  // Deterministic bytes for the UUIDs of later wraps, so that every run replays exactly.
  CountingRandom random_;
  SessionCore core_;
  Model model_;
  std::vector<SentRequest> sent_;
  bool wrapped_ = false;
};

}  // namespace
}  // namespace echoprobe::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  echoprobe::fuzz::FuzzInput input(data, size);
  const auto family =
      (input.TakeByte() & 1) == 0 ? echoprobe::Family::kIPv4 : echoprobe::Family::kIPv6;
  echoprobe::fuzz::Driver driver(family);
  driver.Run(input);
  return 0;
}
