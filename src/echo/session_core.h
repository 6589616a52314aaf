#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "echo/packet.h"
#include "echo/statistics.h"

namespace echoprobe {

class RandomSource;

// A fresh tracking UUID drawn from `random`.
TrackingUuid NewTrackingUuid(RandomSource& random);

// The reply's round-trip time: `receive_time` - `send_time` in nanoseconds, computed without
// overflow and saturated to the int64 range (the peer echoes the send time back, so it is
// whatever the peer chose).
std::int64_t RoundTrip(std::int64_t send_time, std::int64_t receive_time);

// What the session hands to the reply handler for every reply it counts.
struct CountedReply {
  std::int64_t round_trip = 0;  // nanoseconds
  std::uint16_t sequence = 0;
};

// Called once for every counted reply with the figures that include it, on the thread that
// runs the session.
using ReplyHandler = std::function<void(const CountedReply&, const Snapshot&)>;

// The session's bookkeeping without any platform: which request goes out next and which
// received message counts as a reply. Not thread-safe; the echo loop drives it from one
// thread, so the statistics inside need no lock.
class SessionCore {
 public:
  // `random` supplies the UUIDs of later sequence wraps and must outlive the core.
  SessionCore(Family family, std::uint16_t identifier, const TrackingUuid& first_uuid,
              RandomSource& random);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  ~SessionCore();

  // The next request, carrying `send_time` (wall clock, nanoseconds since 1970).
  EchoMessage BuildRequest(std::int64_t send_time) const;

  // The request last built was written: await its number under the newest UUID, count it as
  // sent and move on to the next number (after 65535: a new UUID and number 0). A write that
  // failed must not be reported, so the same number goes out again.
  void OnSent();

  // One ICMP message received at `receive_time`: the counted reply when it answers an awaited
  // request of this session. Anything else (other types, identifiers or UUIDs, duplicates, an
  // IPv4 message whose checksum fails, garbage) changes nothing.
  std::optional<CountedReply> OnMessage(std::span<const std::uint8_t> message,
                                        std::int64_t receive_time);

  const Statistics& statistics() const { return statistics_; }
  Family family() const { return family_; }
  std::uint16_t identifier() const { return identifier_; }
  // The sequence number of the next request.
  std::uint16_t next_sequence() const { return next_sequence_; }
  // The UUID that new requests carry.
  const TrackingUuid& newest_uuid() const;
  // How many UUIDs still have requests awaiting replies, the newest one always included.
  std::size_t tracked_uuid_count() const { return tracked_.size(); }
  // Replies to a request of this session that was already answered: OnMessage counts them
  // here and nowhere else.
  std::int64_t duplicates() const { return duplicates_; }

 private:
  struct Tracked;
  // UUIDs are random, so their first bytes serve as a hash.
  struct UuidHash {
    std::size_t operator()(const TrackingUuid& uuid) const;
  };

  // Starts tracking a new UUID for the requests to come, one that no tracked UUID equals.
  void TrackNewUuid(TrackingUuid uuid);

  Family family_;
  std::uint16_t identifier_;
  RandomSource& random_;
  std::uint16_t next_sequence_ = 0;
  // Every tracked UUID is distinct, so finding a reply's UUID by hash is the same as comparing
  // it with each in turn, and costs the same however many a long run has made.
  std::unordered_map<TrackingUuid, std::unique_ptr<Tracked>, UuidHash> tracked_;
  Tracked* newest_ = nullptr;
  Statistics statistics_;
  std::int64_t duplicates_ = 0;
};

}  // namespace echoprobe
