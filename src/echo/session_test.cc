/*
 * Checks how an echo session matches replies to its requests, how the loop schedules and retries
 * them, and how errors and log lines are worded. The SessionCore tests feed the core messages that
 * ReplyTo makes out of its own requests. The loop tests go through LoopRun, where one FakeNetwork
 * stands in for socket, event source and clocks: a write calls the peer, the peer schedules
 * deliveries, WaitUntil moves the clock to the next one and Receive hands it out. Simulated time
 * moves only when WaitUntil, Pause or a test's handler moves it, so expected moments are exact to
 * the nanosecond. The tests near the end wait on a real pipe and draw from the system's random
 * source.
 */
#include "echo/session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <vector>

#include "echo/raw_socket.h"
#include "echo/session_core.h"
#include "echo/session_loop.h"

namespace echoprobe {
namespace {

// A reply has to carry this value back to be counted; the "other identifier" cases flip a single
// bit of it, giving 0x4d2e and 0xcd2f.
constexpr std::uint16_t kIdentifier = 0x4d2f;
// Times here are whole nanoseconds in a signed 64-bit integer.
constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;
// The fake wall clock runs this far ahead of the fake monotonic one.
constexpr std::int64_t kWallOffset = 1'766'000'000 * kSecond;

// Random bytes counting up from a start value, so every UUID drawn is different and known.
class CountingRandom final : public RandomSource {
 public:
  // The counter runs on from one call to the next: after 16 bytes from 0x80 the next draw begins
  // at 0x90. It wraps from 0xff to 0 and repeats after 256 bytes, so a test that draws more than
  // that would see old values again.
  void Fill(std::span<std::uint8_t> bytes) override {
    for (auto& byte : bytes) byte = next_++;
  }

 private:
  // Starting at 0x80 keeps the first UUID drawn apart from FirstUuid, whose bytes begin at 1.
  std::uint8_t next_ = 0x80;
};

// Gives the same value on each call, so a test can compare what a request carries with a fresh
// call instead of keeping the UUID it passed in.
TrackingUuid FirstUuid() {
  return MakeTrackingUuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
}

// The reply a peer would send to `request`, as the raw socket delivers it: over IPv4 behind
// an IP header of `header_length` bytes.
std::vector<std::uint8_t> ReplyTo(Family family, const EchoMessage& request,
                                  std::size_t header_length = 20) {
  std::vector<std::uint8_t> reply;
  if (family == Family::kIPv4) {
    // The header stays zero except for its first byte, so a reply that is counted also shows that
    // the core needs no addresses, lengths or checksum from it.
    reply.assign(header_length, 0);
    // The high four bits are IP version 4, the low four the header length in 32-bit words: 20
    // bytes give 0x45 and 60 bytes give 0x4f, the longest that fits. The length must therefore be
    // a multiple of 4.
    reply[0] = static_cast<std::uint8_t>(0x40 | header_length / 4);
  }
  reply.insert(reply.end(), request.begin(), request.end());
  // Over IPv6 the message starts at byte 0, since a raw ICMPv6 socket delivers no IP header. Only
  // the type changes; identifier, sequence, send time and UUID stay as sent, and those are what
  // ties the reply to its request.
  reply[family == Family::kIPv4 ? header_length : 0] = EchoReplyType(family);
  return reply;
}

// A core with one request sent, and that request.
struct OneSent {
  explicit OneSent(Family family) : core(family, kIdentifier, FirstUuid(), random) {
    // Building a request does not use up its number; OnSent does. Without that second call the
    // core would not be waiting for number 0, and the reply to it would be ignored.
    request = core.BuildRequest(1000 * kSecond);
    core.OnSent();
  }
  // Declared before the core, which is constructed with a reference to it, so that it is built
  // first and destroyed last.
  CountingRandom random;
  SessionCore core;
  EchoMessage request;
};

TEST(SessionCore, BuildsRequestsWithSessionFields) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    CountingRandom random;
    SessionCore core(family, kIdentifier, FirstUuid(), random);
    // OnSent has not been called, so the request must show the state of a fresh session: number 0
    // under the UUID passed in.
    const EchoFields fields = ReadEcho(core.BuildRequest(123456789));
    EXPECT_EQ(fields.type, EchoRequestType(family));
    EXPECT_EQ(fields.code, 0);
    EXPECT_EQ(fields.identifier, kIdentifier);
    EXPECT_EQ(fields.sequence, 0);
    EXPECT_EQ(fields.send_time, 123456789);
    EXPECT_EQ(fields.uuid, FirstUuid());
  }
}

TEST(SessionCore, CountsAReplyOnceAndIgnoresItsDuplicates) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    OneSent session(family);
    // The message arrives 7 ns after the send time of 1000 s that OneSent put into the request,
    // hence the round trip of 7.
    const auto reply = session.core.OnMessage(ReplyTo(family, session.request), 1000 * kSecond + 7);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->round_trip, 7);
    EXPECT_EQ(reply->sequence, 0);
    // The duplicate comes a full second after sending. Were it counted, the maximum round trip
    // below would be a second instead of 7 ns, and two replies would stand against one request.
    EXPECT_FALSE(session.core.OnMessage(ReplyTo(family, session.request), 1001 * kSecond));
    const Snapshot snapshot = session.core.statistics().Take();
    EXPECT_EQ(snapshot.sent, 1);
    EXPECT_EQ(snapshot.received, 1);
    EXPECT_EQ(snapshot.max_round_trip, 7);
  }
}

TEST(SessionCore, IgnoresMessagesThatAreNotOurAwaitedReplies) {
  struct Case {
    const char* name;
    Family family;
    std::function<void(std::vector<std::uint8_t>&)> change;  // applied to our reply
  };
  // Offsets into an IPv4 reply behind a 20-byte header.
  constexpr std::size_t kIp = 20;
  // Past the IP header, byte 0 is the type, bytes 4 and 5 the identifier, 6 and 7 the sequence, 8
  // to 15 the send time and 16 to 31 the UUID. Cutting at 31 therefore leaves 15 of the 16 UUID
  // bytes, and setting byte 7 to 1 names request 1, which was not sent.
  const Case cases[] = {
      {"our own request looped back", Family::kIPv4, [](auto& m) { m[kIp] = 8; }},
      {"destination unreachable", Family::kIPv4, [](auto& m) { m[kIp] = 3; }},
      {"ipv6 type over ipv4", Family::kIPv4, [](auto& m) { m[kIp] = 129; }},
      {"ipv4 type over ipv6", Family::kIPv6, [](auto& m) { m[0] = 0; }},
      {"ipv6 echo request", Family::kIPv6, [](auto& m) { m[0] = 128; }},
      {"other identifier", Family::kIPv4, [](auto& m) { m[kIp + 5] ^= 1; }},
      {"other identifier over ipv6", Family::kIPv6, [](auto& m) { m[4] ^= 0x80; }},
      {"sequence never sent", Family::kIPv4, [](auto& m) { m[kIp + 7] = 1; }},
      {"foreign uuid", Family::kIPv4, [](auto& m) { m[kIp + 31] ^= 1; }},
      {"foreign uuid over ipv6", Family::kIPv6, [](auto& m) { m[16] ^= 1; }},
      {"uuid cut short", Family::kIPv4, [](auto& m) { m.resize(kIp + 31); }},
      {"header only", Family::kIPv4, [](auto& m) { m.resize(kIp + 8); }},
      {"ip header only", Family::kIPv4, [](auto& m) { m.resize(kIp); }},
      {"shorter than an ip header", Family::kIPv4, [](auto& m) { m.resize(kIp - 1); }},
      {"empty", Family::kIPv4, [](auto& m) { m.clear(); }},
      {"empty over ipv6", Family::kIPv6, [](auto& m) { m.clear(); }},
      {"four bytes over ipv6", Family::kIPv6, [](auto& m) { m.resize(4); }},
      {"ip header length past the end", Family::kIPv4,
       [](auto& m) {
         // The first byte now claims a header of 15 words, 60 bytes, while 40 bytes are there. The
         // length has to be checked against the message before it is used as an offset.
         m[0] = 0x4f;
         m.resize(40);
       }},
      {"garbage", Family::kIPv4, [](auto& m) { std::fill(m.begin(), m.end(), 0xa5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneSent session(c.family);
    std::vector<std::uint8_t> message = ReplyTo(c.family, session.request);
    // The message starts as a reply that would count, so the refusal that follows is due to this
    // change alone.
    c.change(message);
    EXPECT_FALSE(session.core.OnMessage(message, 1001 * kSecond));
    // A refused message must leave no trace: neither the count nor the awaited number may change,
    // or a stray packet could use up the place of the real reply.
    EXPECT_EQ(session.core.statistics().Take().received, 0);
    // The request still awaits its true reply.
    EXPECT_TRUE(session.core.OnMessage(ReplyTo(c.family, session.request), 1001 * kSecond));
  }
}

TEST(SessionCore, CountsIPv4ReplyWhoseHeaderCarriesOptions) {
  // Options lengthen the header in steps of 4 bytes, from 24 up to the 60 that the length field
  // can express. The core has to find the ICMP part through that field; a fixed offset of 20 would
  // land inside the options.
  for (std::size_t header_length : {24u, 40u, 60u}) {
    SCOPED_TRACE(header_length);
    OneSent session(Family::kIPv4);
    EXPECT_TRUE(session.core.OnMessage(ReplyTo(Family::kIPv4, session.request, header_length),
                                       1001 * kSecond));
  }
}

TEST(SessionCore, CountsAReplyWithWhateverCodeAndTrailingBytes) {
  OneSent session(Family::kIPv4);
  std::vector<std::uint8_t> message = ReplyTo(Family::kIPv4, session.request);
  // Byte 21 is the one after the type: 20 bytes of IP header, then the type at 20.
  message[21] = 9;             // code
  message.resize(1500, 0x33);  // more data than we sent
  EXPECT_TRUE(session.core.OnMessage(message, 1001 * kSecond));
}

TEST(SessionCore, WrapsToANewUuidAfterSequence65535AndStillCountsLateOldReplies) {
  CountingRandom random;
  SessionCore core(Family::kIPv4, kIdentifier, FirstUuid(), random);
  std::vector<EchoMessage> first_round;
  // The loop index doubles as the send time, so request 0 carries time 0 and a reply taken at
  // 70002 has a round trip of exactly 70002.
  for (int i = 0; i < 65536; ++i) {
    first_round.push_back(core.BuildRequest(i));
    core.OnSent();
  }
  EXPECT_EQ(ReadEcho(first_round.back()).sequence, 65535);
  // Number 65535 was the last under the first UUID. Its OnSent already moves on to the next UUID,
  // before another request is built, so two are tracked here although nothing has gone out under
  // the second.
  EXPECT_EQ(core.next_sequence(), 0);
  EXPECT_EQ(core.tracked_uuid_count(), 2u);
  const TrackingUuid second = core.newest_uuid();
  EXPECT_NE(second, FirstUuid());
  // A version 4 UUID has 4 in the high half of byte 6 and the bits 10 at the top of byte 8,
  // whatever the random bytes were.
  EXPECT_EQ(second[6] >> 4, 4);
  EXPECT_EQ(second[8] >> 6, 0b10);

  const EchoMessage after_wrap = core.BuildRequest(70000);
  core.OnSent();
  EXPECT_EQ(ReadEcho(after_wrap).sequence, 0);
  EXPECT_EQ(ReadEcho(after_wrap).uuid, second);

  // Number 0 exists under both UUIDs; each reply counts for its own.
  EXPECT_TRUE(core.OnMessage(ReplyTo(Family::kIPv4, after_wrap), 70001));
  const auto late = core.OnMessage(ReplyTo(Family::kIPv4, first_round[0]), 70002);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->round_trip, 70002);
  EXPECT_EQ(late->sequence, 0);
  EXPECT_TRUE(core.OnMessage(ReplyTo(Family::kIPv4, first_round[65535]), 70003));
  // An older UUID keeps its own record of what was answered, so a duplicate is still recognised
  // after the wrap.
  EXPECT_FALSE(core.OnMessage(ReplyTo(Family::kIPv4, first_round[65535]), 70004));
  const Snapshot snapshot = core.statistics().Take();
  // The full round of 65536 and the one after the wrap were sent. Three replies count: number 0
  // under each UUID, and number 65535 once.
  EXPECT_EQ(snapshot.sent, 65537);
  EXPECT_EQ(snapshot.received, 3);
}

TEST(SessionCore, CountsEachLateReplyUnderAnOlderUuidOnceHoweverManyAreLeft) {
  // A few unanswered numbers are kept as a list after the wrap, many stay a bitmap.
  for (const int every : {20000, 20, 1}) {
    // These steps leave 4, 3277 and 65536 numbers unanswered: with 20000 they are 0, 20000, 40000
    // and 60000. Behaviour has to be the same whichever form the core keeps them in.
    SCOPED_TRACE(every);
    CountingRandom random;
    SessionCore core(Family::kIPv4, kIdentifier, FirstUuid(), random);
    std::vector<EchoMessage> unanswered;
    std::vector<EchoMessage> answered;
    for (int i = 0; i < 65536; ++i) {
      const EchoMessage request = core.BuildRequest(i);
      core.OnSent();
      if (i % every == 0) {
        unanswered.push_back(request);
      } else {
        answered.push_back(request);
        ASSERT_TRUE(core.OnMessage(ReplyTo(Family::kIPv4, request), i));
      }
    }
    core.OnSent();  // request 0 under the next UUID
    // Replies to numbers answered before the wrap must stay duplicates after it, even where the
    // core has changed how it stores the remaining ones.
    for (const EchoMessage& request : answered) {
      ASSERT_FALSE(core.OnMessage(ReplyTo(Family::kIPv4, request), 70000));
    }
    for (const EchoMessage& request : unanswered) {
      ASSERT_TRUE(core.OnMessage(ReplyTo(Family::kIPv4, request), 70000));
      ASSERT_FALSE(core.OnMessage(ReplyTo(Family::kIPv4, request), 70001));
    }
    // The request sent under the next UUID stays unanswered, so the total is the 65536 of the
    // first round. The last of those replies also lets the old UUID go, which leaves the newest
    // alone.
    EXPECT_EQ(core.statistics().Take().received, 65536);
    EXPECT_EQ(core.tracked_uuid_count(), 1u);
  }
}

TEST(SessionCore, ForgetsAnOldUuidOnceEveryRequestUnderItWasAnswered) {
  CountingRandom random;
  SessionCore core(Family::kIPv6, kIdentifier, FirstUuid(), random);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 65536; ++i) {
      const EchoMessage request = core.BuildRequest(i);
      core.OnSent();
      // Each reply comes before the next request, so once number 65535 is answered nothing is
      // outstanding under its UUID.
      ASSERT_TRUE(core.OnMessage(ReplyTo(Family::kIPv6, request), i + 1));
    }
    // OnSent for number 65535 brought the count to two; the reply to it brings it back to one.
    // Without this forgetting, a long run would gather one more UUID with every 65536 requests.
    EXPECT_EQ(core.tracked_uuid_count(), 1u);
  }
  EXPECT_EQ(core.statistics().Take().received, 2 * 65536);
}

// The same bytes every time: a random source at its weakest.
class ConstantRandom final : public RandomSource {
 public:
  // Two draws give identical bytes, so UUIDs made straight from them would be equal; the core has
  // to keep them apart by itself.
  void Fill(std::span<std::uint8_t> bytes) override { std::fill(bytes.begin(), bytes.end(), 0x55); }
};

TEST(SessionCore, KeepsItsUuidsDistinctEvenFromAWeakRandomSource) {
  ConstantRandom random;
  SessionCore core(Family::kIPv4, kIdentifier, NewTrackingUuid(random), random);
  std::vector<EchoMessage> first_of_round;
  for (int round = 0; round < 3; ++round) {
    first_of_round.push_back(core.BuildRequest(round));
    // Only the first request of a round is needed as a message. Advancing the number takes no
    // BuildRequest, so the rest of the round is just marked as sent.
    for (int i = 0; i < 65536; ++i) core.OnSent();
  }
  // Three full rounds without a reply keep their UUIDs, and the third wrap has already brought in
  // the fourth.
  EXPECT_EQ(core.tracked_uuid_count(), 4u);
  std::vector<TrackingUuid> uuids;
  for (const EchoMessage& request : first_of_round) uuids.push_back(ReadEcho(request).uuid);
  uuids.push_back(core.newest_uuid());
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    EXPECT_EQ(uuids[i][6] >> 4, 4);
    EXPECT_EQ(uuids[i][8] >> 6, 0b10);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(uuids[i], uuids[j]) << i << " " << j;
  }
  // Each reply counts for the request it answers alone.
  for (const EchoMessage& request : first_of_round) {
    // The three requests all have sequence 0 and the same identifier, so the UUID alone tells them
    // apart. If two were equal, a reply could be booked on the wrong round and a later one taken
    // for a duplicate.
    EXPECT_TRUE(core.OnMessage(ReplyTo(Family::kIPv4, request), 10));
    EXPECT_FALSE(core.OnMessage(ReplyTo(Family::kIPv4, request), 10));
  }
}

TEST(RoundTrip, IsReceiveMinusSendSaturatedToInt64) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t send, receive, round_trip;
  };
  // Rows read send, receive, expected, and the result is receive minus send, clamped where a
  // signed subtraction would overflow. In the last row 0 minus the minimum is 2^63, one too many,
  // so it becomes the maximum; 0 minus the maximum still fits and stays as it is.
  const Case cases[] = {
      {100, 350, 250},    {350, 100, -250}, {kMin, kMax, kMax},  // 2^64 - 1
      {kMax, kMin, kMin}, {-1, kMax, kMax},                      // one past the largest
      {0, kMin, kMin},                                           // exactly the smallest
      {1, kMin, kMin},                                           // one below the smallest
      {kMin, -1, kMax},                                          // exactly the largest
      {kMax, 0, -kMax},   {kMin, 0, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.send << " -> " << c.receive);
    EXPECT_EQ(RoundTrip(c.send, c.receive), c.round_trip);
  }
}

TEST(SessionCore, SaturatesARoundTripFromAForgedSendTime) {
  OneSent session(Family::kIPv4);
  std::vector<std::uint8_t> reply = ReplyTo(Family::kIPv4, session.request);
  // The send time sits 8 bytes into the ICMP part, at 28 to 35, with its highest byte first, so
  // 0x80 followed by zeros is the minimum. Such a reply still counts, but its true round trip of
  // 2^64 - 1 has to be clamped.
  for (int i = 28; i < 36; ++i) reply[i] = i == 28 ? 0x80 : 0;  // send time: int64 minimum
  const auto counted = session.core.OnMessage(reply, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->round_trip, std::numeric_limits<std::int64_t>::max());
}

// The platform of a whole run in one: socket, event source and both clocks, all on simulated
// time. A peer function answers each written request by scheduling deliveries.
class FakeNetwork final : public EchoSocket, public EventSource, public WallClock {
 public:
  // A delivery: its bytes, and when the kernel would say it arrived (relative to delivery).
  struct Delivery {
    std::vector<std::uint8_t> bytes;
    std::optional<std::int64_t> kernel_time;
  };
  using Peer = std::function<void(FakeNetwork&, const EchoMessage&)>;

  explicit FakeNetwork(Family of) : family(of) {}

  // The peer echoes every request after `delay`.
  static Peer Echoing(std::int64_t delay) {
    // Runs inside Send, so the delay counts from the moment of the write.
    return [delay](FakeNetwork& network, const EchoMessage& request) {
      network.Deliver(network.now + delay, ReplyTo(network.family, request));
    };
  }

  void Deliver(std::int64_t at, std::vector<std::uint8_t> bytes,
               std::optional<std::int64_t> kernel_time_early_by = 0) {
    std::optional<std::int64_t> kernel_time;
    // The delivery moment is monotonic, the kernel's time is wall clock. A delivery at 5.020 s
    // marked 4 ms early gets the wall time for 5.016 s; passing nullopt leaves the kernel time
    // out.
    if (kernel_time_early_by) kernel_time = kWallOffset + at - *kernel_time_early_by;
    // A multimap keeps entries with equal keys in the order they were inserted, so messages due at
    // the same moment are received in the order they were scheduled.
    deliveries.emplace(at, Delivery{std::move(bytes), kernel_time});
  }

  // Succeeds without touching any state, so refusals in these tests come from Send alone.
  std::expected<void, SendFailure> PrepareSend() override { return {}; }

  std::expected<void, SendFailure> Send(std::span<const std::uint8_t> message) override {
    // Counts refused writes too, whereas `written` holds just those that went out.
    ++write_attempts;
    if (!write_results.empty()) {
      // Copied before pop_front destroys the entry. Each write uses up one scripted result, and a
      // successful one falls through to the normal path below.
      auto result = write_results.front();
      write_results.pop_front();
      if (!result) return result;
    }
    EchoMessage request{};
    // The message must not be longer than an EchoMessage, because the copy has no limit of its
    // own.
    std::copy(message.begin(), message.end(), request.begin());
    written.push_back(request);
    written_at.push_back(now);
    // Called last, when the request is already recorded and `now` is still the moment it went out.
    // With no peer set, requests simply stay unanswered.
    if (peer) peer(*this, request);
    return {};
  }

  Result<std::optional<ReceivedMessage>> Receive(std::span<std::uint8_t> buffer) override {
    // Comes before any delivery and is not cleared, so from the moment a test sets it each read
    // fails.
    if (read_error) return std::unexpected(*read_error);
    // Returns empty-handed when nothing is due, as a non-blocking socket does. A message due
    // exactly now counts as arrived, which matches WaitUntil stopping at its moment.
    if (deliveries.empty() || deliveries.begin()->first > now) return std::nullopt;
    Delivery delivery = std::move(deliveries.begin()->second);
    deliveries.erase(deliveries.begin());
    // What does not fit in the buffer is lost with the delivery, as with a datagram, and the size
    // returned is that of the part copied.
    const std::size_t size = std::min(buffer.size(), delivery.bytes.size());
    std::copy_n(delivery.bytes.begin(), size, buffer.begin());
    return ReceivedMessage{size, delivery.kernel_time};
  }

  std::int64_t MonotonicNow() const override { return now; }

  // Jumps to the deadline or the next delivery. When neither exists the real loop would block
  // for ever; the fake ends the run instead, as it does once simulated time runs out.
  Result<> WaitUntil(std::optional<std::int64_t> deadline) override {
    // The earlier of deadline and next delivery wins. When both fall on the same moment the clock
    // stops there just once.
    std::optional<std::int64_t> wake = deadline;
    if (!deliveries.empty() && (!wake || deliveries.begin()->first < *wake)) {
      wake = deliveries.begin()->first;
    }
    if (!wake) return Fail(std::string(kBlockedForEver));
    // Tested before the clock moves, and reaching the limit already ends the run. A limit of start
    // + 100 s + 1 ns thus still lets the tick at 100 s happen.
    if (*wake >= end_of_time) return Fail(std::string(kOutOfTime));
    // A deadline or delivery may already lie in the past after a slow handler; the clock must not
    // run backwards then.
    now = std::max(now, *wake);
    return {};
  }

  void Pause(std::int64_t duration) override {
    pauses.push_back(duration);
    // Time really passes during a pause, so a request written after it must carry a later send
    // time.
    now += duration;
  }

  // Both clocks come from the same `now`, so they keep a constant distance and a round trip taken
  // on the wall clock equals the simulated delay.
  std::int64_t Now() const override { return kWallOffset + now; }

  static constexpr std::string_view kBlockedForEver = "fake: would block for ever";
  static constexpr std::string_view kOutOfTime = "fake: out of time";

  Family family;
  std::int64_t now = 5 * kSecond;
  std::int64_t end_of_time = std::numeric_limits<std::int64_t>::max();
  Peer peer;
  // Keyed by delivery moment on the monotonic clock; the first entry is the next one due.
  std::multimap<std::int64_t, Delivery> deliveries;
  std::deque<std::expected<void, SendFailure>> write_results;  // then every write succeeds
  std::optional<Error> read_error;
  int write_attempts = 0;
  std::vector<EchoMessage> written;
  // Parallel to `written`: the same index gives the moment of that write.
  std::vector<std::int64_t> written_at;
  std::vector<std::int64_t> pauses;
};

// One run of the loop over a FakeNetwork, with what it handed out.
struct LoopRun {
  explicit LoopRun(Family family = Family::kIPv4)
      : network(family), core(family, kIdentifier, FirstUuid(), random) {}

  Result<> Run(std::int64_t reply_limit) {
    const LoopPlatform platform{network, network, network,
                                [this](std::string_view line) { log += line; }};
    return RunEchoLoop(core, platform, reply_limit, [this](const CountedReply& reply) {
      replies.push_back(reply);
      // Noted before on_reply runs, since a test's handler may push the clock forward.
      replied_at.push_back(network.now);
      if (on_reply) on_reply(reply);
    });
  }

  std::vector<std::uint16_t> WrittenSequences() const {
    std::vector<std::uint16_t> sequences;
    for (const EchoMessage& request : network.written)
      sequences.push_back(ReadEcho(request).sequence);
    return sequences;
  }

  CountingRandom random;
  FakeNetwork network;
  SessionCore core;
  std::function<void(const CountedReply&)> on_reply;
  std::vector<CountedReply> replies;
  std::vector<std::int64_t> replied_at;
  std::string log;
};

// Whether `text` has the shape "YYYY/MM/DD HH:MM:SS ".
bool IsLocalTimestamp(std::string_view text) {
  // A 0 stands for any digit, and the other characters stand for themselves. Only the shape is
  // checked, so "9999/99/99 99:99:99 " would pass as well.
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  // Equal sizes keep text[i] within bounds in the loop below.
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

SendFailure Refused(int code) {
  // The flag is set for ENOBUFS alone, the one error after which the loop writes again instead of
  // giving up on the request.
  return SendFailure{code == ENOBUFS,
                     SocketError("write", Family::kIPv4, "198.18.0.2", "sendto", code)};
}

TEST(EchoLoop, SendsExactlyTheLimitAndEndsRightAfterThatManyReplies) {
  LoopRun run;
  const std::int64_t start = run.network.now;
  run.network.peer = FakeNetwork::Echoing(10 * kMillisecond);
  // Requests leave 0, 1 and 2 s after the start, and the last reply follows 10 ms later.
  ASSERT_TRUE(run.Run(3));
  EXPECT_EQ(run.WrittenSequences(), (std::vector<std::uint16_t>{0, 1, 2}));
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[2].round_trip, 10 * kMillisecond);
  // Ended on the third reply, not a moment later.
  EXPECT_EQ(run.network.now, start + 2 * kSecond + 10 * kMillisecond);
  EXPECT_EQ(run.log, "");
}

TEST(EchoLoop, StopsSendingAtTheLimitWhenRepliesAreMissing) {
  LoopRun run;
  run.network.peer = [](FakeNetwork& network, const EchoMessage& request) {
    // Number 1 gets no reply. After the third request there is neither a deadline nor a delivery
    // left, which the fake reports as blocking for ever.
    if (ReadEcho(request).sequence != 1) {
      network.Deliver(network.now + kMillisecond, ReplyTo(network.family, request));
    }
  };
  // With two of three replies counted and three requests sent, nothing is left to wait for.
  EXPECT_EQ(run.Run(3), Fail(std::string(FakeNetwork::kBlockedForEver)));
  EXPECT_EQ(run.network.written.size(), 3u);
  EXPECT_EQ(run.replies.size(), 2u);
}

TEST(EchoLoop, SendsOnePerSecondWithoutDriftAndNoLimit) {
  for (std::int64_t limit : {0, -5}) {
    SCOPED_TRACE(limit);
    LoopRun run;
    const std::int64_t start = run.network.now;
    run.network.peer = FakeNetwork::Echoing(300 * kMillisecond);
    // A slow handler must not push the schedule back.
    run.on_reply = [&](const CountedReply&) { run.network.now += 7 * kMillisecond; };
    // The extra nanosecond admits the tick at 100 s, so requests 0 to 100 go out. The last one's
    // reply would come at 100.3 s, past the end, which leaves 100 replies.
    run.network.end_of_time = start + 100 * kSecond + 1;
    EXPECT_EQ(run.Run(limit), Fail(std::string(FakeNetwork::kOutOfTime)));
    ASSERT_EQ(run.network.written_at.size(), 101u);
    for (std::size_t i = 0; i < run.network.written_at.size(); ++i) {
      EXPECT_EQ(run.network.written_at[i], start + static_cast<std::int64_t>(i) * kSecond) << i;
    }
    EXPECT_EQ(run.replies.size(), 100u);
  }
}

TEST(EchoLoop, CountsRepliesThatComeAfterLaterRequests) {
  LoopRun run;
  // The first reply comes at 2.5 s, when the requests of 0, 1 and 2 s are already out, so several
  // numbers are awaited at once.
  run.network.peer = FakeNetwork::Echoing(2500 * kMillisecond);
  ASSERT_TRUE(run.Run(3));
  EXPECT_EQ(run.network.written.size(), 3u);
  ASSERT_EQ(run.replies.size(), 3u);
  for (const CountedReply& reply : run.replies) EXPECT_EQ(reply.round_trip, 2500 * kMillisecond);
}

TEST(EchoLoop, SendsOneRequestAfterAStallNotABurst) {
  LoopRun run;
  const std::int64_t start = run.network.now;
  run.network.peer = FakeNetwork::Echoing(10 * kMillisecond);
  // The first reply's handler holds the loop for three and a half seconds.
  run.on_reply = [&](const CountedReply& reply) {
    if (reply.sequence == 0) run.network.now += 3500 * kMillisecond;
  };
  ASSERT_TRUE(run.Run(4));
  // The handler returns at 3.51 s, after the ticks at 1, 2 and 3 s. One request makes up for them
  // at once, and the next follows at 4 s on the old schedule, not a second after the late one.
  const std::vector<std::int64_t> expected = {start, start + 3510 * kMillisecond,
                                              start + 4 * kSecond, start + 5 * kSecond};
  EXPECT_EQ(run.network.written_at, expected);
}

TEST(EchoLoop, EndsWithTheFirstRequestsError) {
  LoopRun run;
  run.network.write_results.push_back(std::unexpected(Refused(ENETUNREACH)));
  EXPECT_EQ(run.Run(3), Fail("write ip4:icmp 198.18.0.2: sendto: network is unreachable"));
  EXPECT_TRUE(run.network.written.empty());
  EXPECT_EQ(run.log, "");
  // A refused write must not count as sent, or the loss figure would include a request that did
  // not go out.
  EXPECT_EQ(run.core.statistics().Take().sent, 0);
}

TEST(EchoLoop, LogsALaterRefusedRequestAndResendsItsNumber) {
  LoopRun run;
  run.network.peer = FakeNetwork::Echoing(kMillisecond);
  // The first write succeeds and the second, number 1 at the first tick, is refused. Number 1 then
  // goes out on the following tick, so three requests take four writes.
  run.network.write_results = {{}, std::unexpected(Refused(ENETUNREACH))};
  ASSERT_TRUE(run.Run(3));
  EXPECT_EQ(run.network.write_attempts, 4);
  EXPECT_EQ(run.WrittenSequences(), (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(run.core.statistics().Take().sent, 3);
  EXPECT_TRUE(IsLocalTimestamp(std::string_view(run.log).substr(0, 20))) << run.log;
  EXPECT_EQ(run.log.substr(20),
            "FATAL: sending packet: write ip4:icmp 198.18.0.2: sendto: network is unreachable\n");
}

TEST(EchoLoop, WritesAgainBrieflyWhileTheKernelLacksBufferSpace) {
  struct Case {
    const char* name;
    int refusals;
    int code;
    bool sent;
    std::vector<std::int64_t> pauses;
  };
  // Three tries have at most two pauses between them: a third refusal ends the attempt without
  // another wait, and EPERM ends it after the first.
  const Case cases[] = {
      {"one refusal", 1, ENOBUFS, true, {2 * kMillisecond}},
      {"two refusals", 2, ENOBUFS, true, {2 * kMillisecond, 4 * kMillisecond}},
      {"three refusals give up", 3, ENOBUFS, false, {2 * kMillisecond, 4 * kMillisecond}},
      {"other errors are not retried", 1, EPERM, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun run;
    const std::int64_t start = run.network.now;
    run.network.peer = FakeNetwork::Echoing(kMillisecond);
    for (int i = 0; i < c.refusals; ++i) {
      run.network.write_results.push_back(std::unexpected(Refused(c.code)));
    }
    // The refused write belongs to the first request, so giving up ends the run with that error
    // instead of logging it.
    const Result<> result = run.Run(1);
    EXPECT_EQ(result.has_value(), c.sent);
    EXPECT_EQ(run.network.pauses, c.pauses);
    if (c.sent) {
      // The request that went out carries the time of the write that succeeded.
      ASSERT_EQ(run.network.written.size(), 1u);
      // The request has to be built anew for each try; reusing the first one would add the pauses
      // of 2 or 6 ms to its round trip.
      EXPECT_EQ(ReadEcho(run.network.written[0]).send_time,
                kWallOffset + run.network.written_at[0]);
      EXPECT_GT(run.network.written_at[0], start);
    } else {
      EXPECT_EQ(result.error(), Refused(c.code).error);
    }
  }
}

TEST(EchoLoop, TakesTheKernelReceiveTimeWhenGivenAndTheWallClockOtherwise) {
  for (bool kernel_time : {true, false}) {
    SCOPED_TRACE(kernel_time);
    LoopRun run;
    run.network.peer = [kernel_time](FakeNetwork& network, const EchoMessage& request) {
      // The kernel saw it arrive 4 ms before the loop got to it.
      const auto early = kernel_time ? std::optional<std::int64_t>(4 * kMillisecond) : std::nullopt;
      network.Deliver(network.now + 20 * kMillisecond, ReplyTo(network.family, request), early);
    };
    ASSERT_TRUE(run.Run(1));
    ASSERT_EQ(run.replies.size(), 1u);
    // With the kernel's time the reply counts as received at 16 ms, without it at the 20 ms when
    // the loop read it.
    EXPECT_EQ(run.replies[0].round_trip, (kernel_time ? 16 : 20) * kMillisecond);
  }
}

TEST(EchoLoop, EndsWithAReadError) {
  LoopRun run;
  run.network.peer = FakeNetwork::Echoing(kMillisecond);
  run.network.read_error = SocketError("read", Family::kIPv4, "", "recvmsg", EBADF);
  EXPECT_EQ(run.Run(0), Fail("read ip4:icmp : recvmsg: bad file descriptor"));
}

TEST(EchoLoop, CountsOnlyOwnRepliesAmidDuplicatesAndForeignTraffic) {
  LoopRun run(Family::kIPv6);
  run.network.peer = [](FakeNetwork& network, const EchoMessage& request) {
    const std::uint16_t sequence = ReadEcho(request).sequence;
    std::vector<std::uint8_t> reply = ReplyTo(network.family, request);
    if (sequence % 100 == 7) return;  // lost
    network.Deliver(network.now + 5 * kMillisecond, reply);
    if (sequence % 10 == 3) network.Deliver(network.now + 6 * kMillisecond, reply);  // twice
    std::vector<std::uint8_t> foreign = reply;
    // Byte 20 lies within the UUID of an IPv6 message, so this copy has the right type, identifier
    // and sequence but a foreign UUID.
    foreign[20] ^= 0xff;
    network.Deliver(network.now + 7 * kMillisecond, foreign);
    // 0x81 is the ICMPv6 echo reply type, so these three bytes fail by their length and not by
    // their type.
    network.Deliver(network.now + 8 * kMillisecond, std::vector<std::uint8_t>(3, 0x81));
  };
  // Requests go out from 0 s to 69999 s; the tick at 70000 s meets the end, which makes 70000 of
  // them.
  run.network.end_of_time = run.network.now + 70000 * kSecond;
  EXPECT_EQ(run.Run(0), Fail(std::string(FakeNetwork::kOutOfTime)));
  const Snapshot snapshot = run.core.statistics().Take();
  EXPECT_EQ(snapshot.sent, 70000);
  // 656 numbers below 65536 and 45 of the 4464 after the wrap end in 07.
  EXPECT_EQ(snapshot.received, 70000 - 656 - 45);
  EXPECT_EQ(static_cast<std::int64_t>(run.replies.size()), snapshot.received);
  // The first UUID stays because 656 of its numbers were lost, next to the one in use since the
  // wrap.
  EXPECT_EQ(run.core.tracked_uuid_count(), 2u);
}

TEST(FormatLogLine, WritesLocalDateTimeLevelAndMessage) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so month 0 must print as 01. The
  // single-digit values check the padding, and passing the time in keeps the result free of the
  // machine's time zone.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  EXPECT_EQ(FormatLogLine(local, "sending packet: x"),
            "2026/01/02 03:04:05 FATAL: sending packet: x\n");
}

TEST(NextTick, IsTheFirstScheduledMomentAfterNow) {
  struct Case {
    std::int64_t now, next;
  };
  // The result lies strictly after `now`: exactly on a tick, the following one is due. Before the
  // start, at -1, it is the start itself, where a plain division that truncates toward zero would
  // give 1 s.
  const Case cases[] = {{0, kSecond},
                        {1, kSecond},
                        {kSecond - 1, kSecond},
                        {kSecond, 2 * kSecond},
                        {3500 * kMillisecond, 4 * kSecond},
                        {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(NextTick(0, c.now), c.next);
    // The same cases shifted by a large start show that only the distance from the start matters.
    EXPECT_EQ(NextTick(kWallOffset, kWallOffset + c.now), kWallOffset + c.next);
  }
}

TEST(SocketError, NamesOperationNetworkAddressCallAndSystemText) {
  struct Case {
    const char* operation;
    Family family;
    const char* address;
    const char* call;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"listen", Family::kIPv4, "", "socket", EPERM,
       "listen ip4:icmp : socket: operation not permitted"},
      {"listen", Family::kIPv6, "", "socket", EPERM,
       "listen ip6:ipv6-icmp : socket: operation not permitted"},
      {"write", Family::kIPv4, "198.18.0.2", "sendto", ENETUNREACH,
       "write ip4:icmp 198.18.0.2: sendto: network is unreachable"},
      {"write", Family::kIPv6, "fd00::2", "sendto", ENOBUFS,
       "write ip6:ipv6-icmp fd00::2: sendto: no buffer space available"},
      {"read", Family::kIPv4, "", "recvmsg", EBADF, "read ip4:icmp : recvmsg: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty address still leaves its space before the colon, as in "ip4:icmp : socket", and the
    // system's text appears in lower case.
    EXPECT_EQ(SocketError(c.operation, c.family, c.address, c.call, c.code).text(), c.text);
  }
}

TEST(SystemEventSource, WakesForAPassedDeadlineAndForAWaitingMessage) {
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_ends), 0);
  const FileDescriptor reading(pipe_ends[0]);
  const FileDescriptor writing(pipe_ends[1]);
  auto events = SystemEventSource::Create(reading.get());
  ASSERT_TRUE(events) << events.error().text();

  const std::int64_t now = events->MonotonicNow();
  // The pipe is empty, so the deadline alone can end this wait.
  ASSERT_TRUE(events->WaitUntil(now - kSecond));
  EXPECT_GE(events->MonotonicNow(), now);
  // The same deadline again, already taken: the timer is armed anew and fires at once.
  ASSERT_TRUE(events->WaitUntil(now - kSecond));
  // Zero has to count as a moment long past. Taken as "no deadline", it would leave the test
  // hanging, since nothing has been written yet.
  ASSERT_TRUE(events->WaitUntil(0));

  // No deadline: only the message can end the wait.
  ASSERT_EQ(write(writing.get(), "x", 1), 1);
  // The byte is not read here, so it is still waiting when the next call is made.
  EXPECT_TRUE(events->WaitUntil(std::nullopt));
  // A deadline far away does not hold back a waiting message either.
  EXPECT_TRUE(events->WaitUntil(now + 3600 * kSecond));
}

TEST(SystemRandomSource, DrawsFreshBytesEveryTime) {
  SystemRandomSource random;
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  random.Fill(first);
  random.Fill(second);
  // Equal 512-bit draws, or an all-zero one, would mean the source is not random at all.
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 64>{}));
  // The version and variant bits have to be set on real random bytes too.
  const TrackingUuid uuid = NewTrackingUuid(random);
  EXPECT_EQ(uuid[6] >> 4, 4);
  EXPECT_EQ(uuid[8] >> 6, 0b10);
}

TEST(Session, RefusesAnEmptyAddress) {
  auto session = Session::Create("");
  ASSERT_FALSE(session);
  // Failing to open a socket would give a different text, so the exact wording shows that the
  // address itself was refused.
  EXPECT_EQ(session.error().text(), "addr cannot be empty");
}

}  // namespace
}  // namespace echoprobe
