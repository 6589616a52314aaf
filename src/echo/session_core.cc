#include "echo/session_core.h"

#include <sys/random.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

namespace echoprobe {
namespace {

__extension__ typedef __int128 Int128;

}  // namespace

void SystemRandomSource::Fill(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Only a kernel without getrandom (before 3.17) gets here; fall back to the C++
      // library's device, which reads /dev/urandom.
      std::random_device device;
      for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<std::uint8_t>(device());
    }
  }
}

TrackingUuid NewTrackingUuid(RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.Fill(bytes);
  return MakeTrackingUuid(bytes);
}

std::int64_t RoundTrip(std::int64_t send_time, std::int64_t receive_time) {
  // Two int64 differ by less than 2^64, which a 128-bit integer holds exactly.
  const Int128 difference = static_cast<Int128>(receive_time) - send_time;
  if (difference > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (difference < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(difference);
}

// One tracking UUID and the sequence numbers sent under it and not yet answered: one bit per
// number, 8 KiB, so sending and counting are O(1) however many requests stay unanswered.
struct SessionCore::Tracked {
  TrackingUuid uuid;
  std::bitset<65536> awaited;
  std::uint32_t awaited_count = 0;
};

SessionCore::SessionCore(Family family, std::uint16_t identifier, const TrackingUuid& first_uuid,
                         RandomSource& random)
    : family_(family), identifier_(identifier), random_(random) {
  TrackNewUuid(first_uuid);
}

SessionCore::~SessionCore() = default;

std::size_t SessionCore::UuidHash::operator()(const TrackingUuid& uuid) const {
  std::size_t hash = 0;
  std::memcpy(&hash, uuid.data(), sizeof hash);
  return hash;
}

const TrackingUuid& SessionCore::newest_uuid() const { return newest_->uuid; }

void SessionCore::TrackNewUuid(TrackingUuid uuid) {
  // Two equal UUIDs would make a reply's owner ambiguous. From a real random source they never
  // meet; a weak one (a test's) is worked round by counting bytes 0 to 5 up as one 48-bit
  // number, which leaves the version and variant bits alone and finds a free UUID within as
  // many steps as there are UUIDs tracked.
  while (tracked_.contains(uuid)) {
    for (int byte = 5; byte >= 0 && ++uuid[static_cast<std::size_t>(byte)] == 0; --byte) {
    }
  }
  auto tracked = std::make_unique<Tracked>(uuid);
  newest_ = tracked.get();
  tracked_.emplace(uuid, std::move(tracked));
}

EchoMessage SessionCore::BuildRequest(std::int64_t send_time) const {
  EchoFields fields;
  fields.type = EchoRequestType(family_);
  fields.identifier = identifier_;
  fields.sequence = next_sequence_;
  fields.send_time = send_time;
  fields.uuid = newest_uuid();
  return BuildEcho(family_, fields);
}

void SessionCore::OnSent() {
  newest_->awaited.set(next_sequence_);
  ++newest_->awaited_count;
  statistics_.CountSent();
  if (next_sequence_ == std::numeric_limits<std::uint16_t>::max()) {
    TrackNewUuid(NewTrackingUuid(random_));
    next_sequence_ = 0;
  } else {
    ++next_sequence_;
  }
}

std::optional<CountedReply> SessionCore::OnMessage(std::span<const std::uint8_t> delivered,
                                                   std::int64_t receive_time) {
  const auto message = IcmpMessageOf(family_, delivered);
  if (!message) return std::nullopt;
  const EchoFields fields = ReadEcho(*message);
  if (fields.type != EchoReplyType(family_) || fields.identifier != identifier_) {
    return std::nullopt;
  }
  const auto found = tracked_.find(fields.uuid);
  if (found == tracked_.end()) return std::nullopt;
  Tracked& tracked = *found->second;
  if (!tracked.awaited.test(fields.sequence)) return std::nullopt;

  tracked.awaited.reset(fields.sequence);
  --tracked.awaited_count;
  // An older UUID whose every request was answered can never count a reply again: a further
  // reply under it would be a duplicate, which changes nothing, just as a foreign UUID does.
  // Dropping it keeps the memory of a long run flat.
  if (&tracked != newest_ && tracked.awaited_count == 0) tracked_.erase(found);
  const CountedReply reply{RoundTrip(fields.send_time, receive_time), fields.sequence};
  statistics_.CountReply(reply.round_trip);
  return reply;
}

}  // namespace echoprobe
