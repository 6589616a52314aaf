#include "echo/session_core.h"

#include <sys/random.h>

#include <array>
#include <bitset>
#include <cerrno>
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
  tracked_.push_back(std::make_unique<Tracked>(first_uuid));
}

SessionCore::~SessionCore() = default;

const TrackingUuid& SessionCore::newest_uuid() const { return tracked_.back()->uuid; }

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
  Tracked& newest = *tracked_.back();
  newest.awaited.set(next_sequence_);
  ++newest.awaited_count;
  statistics_.CountSent();
  if (next_sequence_ == std::numeric_limits<std::uint16_t>::max()) {
    tracked_.push_back(std::make_unique<Tracked>(NewTrackingUuid(random_)));
    next_sequence_ = 0;
  } else {
    ++next_sequence_;
  }
}

SessionCore::Tracked* SessionCore::Find(const TrackingUuid& uuid) {
  for (const auto& tracked : tracked_) {
    if (tracked->uuid == uuid) return tracked.get();
  }
  return nullptr;
}

std::optional<CountedReply> SessionCore::OnMessage(std::span<const std::uint8_t> delivered,
                                                   std::int64_t receive_time) {
  const auto message = IcmpMessageOf(family_, delivered);
  if (!message) return std::nullopt;
  const EchoFields fields = ReadEcho(*message);
  if (fields.type != EchoReplyType(family_) || fields.identifier != identifier_) {
    return std::nullopt;
  }
  Tracked* tracked = Find(fields.uuid);
  if (tracked == nullptr || !tracked->awaited.test(fields.sequence)) return std::nullopt;

  tracked->awaited.reset(fields.sequence);
  --tracked->awaited_count;
  // An older UUID whose every request was answered can never count a reply again: a further
  // reply under it would be a duplicate, which changes nothing, just as a foreign UUID does.
  // Dropping it keeps the memory of a long run flat.
  if (tracked != tracked_.back().get() && tracked->awaited_count == 0) {
    std::erase_if(tracked_, [tracked](const auto& entry) { return entry.get() == tracked; });
  }
  const CountedReply reply{RoundTrip(fields.send_time, receive_time), fields.sequence};
  statistics_.CountReply(reply.round_trip);
  return reply;
}

}  // namespace echoprobe
