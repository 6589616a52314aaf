#include "echo/session_core.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/int128.h"
#include "echo/random_source.h"

namespace echoprobe {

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

namespace {

// The sequence numbers sent under one tracking UUID and not yet answered. While its UUID is
// the newest they are one bit per number, so sending and counting are O(1) however many
// requests stay unanswered; the bits come in chunks that exist only while they hold an awaited
// number or the newest one sent, so a session whose requests are answered holds one chunk, not
// all 65,536 bits (the exporter runs thousands of sessions). Once requests have moved on to a
// newer UUID, no number is added any more, and the few left unanswered take less room as a
// sorted list: a long run then holds what is really awaited.
class AwaitedSet {
 public:
  // Only before Compact(), and in increasing order within one UUID.
  void Add(std::uint16_t sequence) {
    const std::size_t index = sequence >> kChunkShift;
    if (index != newest_chunk_) {
      ReleaseIfEmpty(newest_chunk_);
      newest_chunk_ = index;
    }
    std::unique_ptr<Chunk>& chunk = chunks_[index];
    if (!chunk) chunk = std::make_unique<Chunk>();
    chunk->bits.set(sequence & kChunkMask);
    ++chunk->count;
    ++count_;
  }

  bool Contains(std::uint16_t sequence) const {
    if (compacted_) return std::binary_search(sparse_.begin(), sparse_.end(), sequence);
    const std::unique_ptr<Chunk>& chunk = chunks_[sequence >> kChunkShift];
    return chunk && chunk->bits.test(sequence & kChunkMask);
  }

  // Only for a number it contains.
  void Remove(std::uint16_t sequence) {
    --count_;
    if (compacted_) {
      sparse_.erase(std::lower_bound(sparse_.begin(), sparse_.end(), sequence));
      return;
    }
    const std::size_t index = sequence >> kChunkShift;
    Chunk& chunk = *chunks_[index];
    chunk.bits.reset(sequence & kChunkMask);
    --chunk.count;
    if (index != newest_chunk_) ReleaseIfEmpty(index);
  }

  std::uint32_t size() const { return count_; }

  // Turns the bits into a sorted list when the list is the smaller of the two.
  void Compact() {
    std::size_t chunk_bytes = 0;
    for (const auto& chunk : chunks_) chunk_bytes += chunk ? sizeof(Chunk) : 0;
    if (compacted_ || count_ * sizeof(std::uint16_t) >= chunk_bytes) return;
    sparse_.reserve(count_);
    for (std::size_t index = 0; index < kChunkCount; ++index) {
      if (!chunks_[index]) continue;
      for (std::uint32_t bit = 0; bit < kChunkBits; ++bit) {
        if (chunks_[index]->bits.test(bit))
          sparse_.push_back(static_cast<std::uint16_t>((index << kChunkShift) | bit));
      }
      chunks_[index].reset();
    }
    compacted_ = true;
  }

 private:
  static constexpr std::size_t kChunkShift = 12;
  static constexpr std::uint32_t kChunkBits = 1U << kChunkShift;
  static constexpr std::uint32_t kChunkMask = kChunkBits - 1;
  static constexpr std::size_t kChunkCount = 65536 >> kChunkShift;
  struct Chunk {
    std::bitset<kChunkBits> bits;
    std::uint32_t count = 0;
  };

  void ReleaseIfEmpty(std::size_t index) {
    if (chunks_[index] && chunks_[index]->count == 0) chunks_[index].reset();
  }

  std::array<std::unique_ptr<Chunk>, kChunkCount> chunks_;
  std::size_t newest_chunk_ = 0;
  bool compacted_ = false;
  std::vector<std::uint16_t> sparse_;  // sorted, once compacted
  std::uint32_t count_ = 0;
};

}  // namespace

// One tracking UUID and the requests under it that await their replies.
struct SessionCore::Tracked {
  TrackingUuid uuid;
  AwaitedSet awaited;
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
  if (newest_ != nullptr) newest_->awaited.Compact();
  auto tracked = std::make_unique<Tracked>(uuid);
  newest_ = tracked.get();
  tracked_.emplace(uuid, std::move(tracked));
}

[[gnu::hot]] EchoMessage SessionCore::BuildRequest(std::int64_t send_time) const {
  EchoFields fields;
  fields.type = EchoRequestType(family_);
  fields.identifier = identifier_;
  fields.sequence = next_sequence_;
  fields.send_time = send_time;
  fields.uuid = newest_uuid();
  return BuildEcho(family_, fields);
}

[[gnu::hot]] void SessionCore::OnSent() {
  newest_->awaited.Add(next_sequence_);
  statistics_.CountSent();
  if (next_sequence_ == std::numeric_limits<std::uint16_t>::max()) {
    TrackNewUuid(NewTrackingUuid(random_));
    next_sequence_ = 0;
  } else {
    ++next_sequence_;
  }
}

[[gnu::hot]] std::optional<CountedReply> SessionCore::OnMessage(
    std::span<const std::uint8_t> message, std::int64_t receive_time) {
  const EchoFields fields = ReadEcho(message);
  if (fields.type != EchoReplyType(family_) || fields.identifier != identifier_) {
    return std::nullopt;
  }
  // A raw IPv4 socket is handed a copy before the kernel checks the ICMP checksum (ICMPv6
  // ones are checked first), so a reply damaged on the way arrives here, and its damaged
  // sequence number and send time would be counted. A message with a valid checksum sums to 0.
  // Summed only for what may be ours: other traffic fails the cheaper checks above.
  if (family_ == Family::kIPv4 && InternetChecksum(message) != 0) return std::nullopt;
  const auto found = tracked_.find(fields.uuid);
  if (found == tracked_.end()) return std::nullopt;
  Tracked& tracked = *found->second;
  if (!tracked.awaited.Contains(fields.sequence)) {
    // A number of the newest UUID not sent yet is no answer to anything, only a forgery.
    if (&tracked != newest_ || fields.sequence < next_sequence_) ++duplicates_;
    return std::nullopt;
  }

  tracked.awaited.Remove(fields.sequence);
  // An older UUID whose every request was answered can never count a reply again: a further
  // reply under it would be a duplicate, which changes nothing, just as a foreign UUID does.
  // Dropping it keeps the memory of a long run flat.
  if (&tracked != newest_ && tracked.awaited.size() == 0) tracked_.erase(found);
  const CountedReply reply{RoundTrip(fields.send_time, receive_time), fields.sequence};
  statistics_.CountReply(reply.round_trip);
  return reply;
}

}  // namespace echoprobe
