/*
 * Feeds hand-made replies to a SessionCore and checks which of them it counts, what round trip it
 * reports and what it still remembers afterwards. A test builds a request with BuildRequest,
 * reports it with OnSent and hands ReplyTo's answer, often altered, to OnMessage; no socket or
 * clock takes part, so send and receive times are plain numbers. BuildRequest leaves the core as
 * it was, and OnSent moves on to the next number, so a request has to be built before it is
 * reported. The longer tests go past sequence 65535, where a new UUID starts and the older one's
 * awaited numbers may change their form. RoundTrip is also tested alone, at the edges of int64.
 */
#include "echo/session_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "testing/fakes.h"

namespace echoprobe {
namespace {

constexpr std::uint16_t kIdentifier = 0x4d2f;
// In nanoseconds, the unit of the send and receive times.
constexpr std::int64_t kSecond = 1'000'000'000;

const char* FamilyName(Family family) { return family == Family::kIPv4 ? "ipv4" : "ipv6"; }

// A core with one request sent, and that request.
struct OneSent {
  explicit OneSent(Family family) : core(family, kIdentifier, FixedTrackingUuid(), random) {
    // Built before OnSent, so it carries number 0. Afterwards the core awaits 0 and its next
    // number is 1.
    request = core.BuildRequest(1000 * kSecond);
    core.OnSent();
  }
  // Must stay declared above core, which keeps a reference to it: members are built in this order
  // and destroyed in reverse, so the source outlives the core.
  CountingRandom random;
  SessionCore core;
  EchoMessage request;
};

TEST(SessionCore, BuildsRequestsWithSessionFields) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(FamilyName(family));
    CountingRandom random;
    SessionCore core(family, kIdentifier, FixedTrackingUuid(), random);
    // Nothing was reported as sent, so the request carries number 0 and the first UUID.
    const EchoFields fields = ReadEcho(core.BuildRequest(123456789));
    EXPECT_EQ(fields.type, EchoRequestType(family));
    EXPECT_EQ(fields.code, 0);
    EXPECT_EQ(fields.identifier, kIdentifier);
    EXPECT_EQ(fields.sequence, 0);
    EXPECT_EQ(fields.send_time, 123456789);
    EXPECT_EQ(fields.uuid, FixedTrackingUuid());
  }
}

TEST(SessionCore, CountsAReplyOnceAndIgnoresItsDuplicates) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(FamilyName(family));
    OneSent session(family);
    const auto reply = session.core.OnMessage(ReplyTo(family, session.request), 1000 * kSecond + 7);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value_or(CountedReply{}).round_trip, 7);
    // The fallback has sequence 1 because a default CountedReply has 0, which would pass for the
    // expected value.
    EXPECT_EQ(reply.value_or(CountedReply{0, 1}).sequence, 0);
    // The first reply took number 0 out of the awaited set. This one comes a second later, so if
    // it were counted, the largest round trip below would no longer be 7.
    EXPECT_FALSE(session.core.OnMessage(ReplyTo(family, session.request), 1001 * kSecond));
    const Snapshot snapshot = session.core.statistics().Take();
    EXPECT_EQ(snapshot.sent, 1);
    EXPECT_EQ(snapshot.received, 1);
    EXPECT_EQ(snapshot.max_round_trip, 7);
  }
}

TEST(SessionCore, CountsAsDuplicatesOnlySecondRepliesToRequestsItSent) {
  OneSent session(Family::kIPv4);
  // Its number 1 equals next_sequence, and only lower numbers of the newest UUID can be
  // duplicates.
  EchoMessage unsent = session.core.BuildRequest(1000 * kSecond);  // number 1, never written
  EchoMessage foreign = session.request;
  foreign[20] ^= 0x01;  // another UUID
  const struct {
    const char* name;
    EchoMessage request;
    std::int64_t duplicates_after;
  } cases[] = {
      {"the first reply", session.request, 0},    {"a second reply", session.request, 1},
      {"a third reply", session.request, 2},      {"a reply to a number not sent yet", unsent, 2},
      {"a reply under another UUID", foreign, 2},
  };
  // The cases share one session and run in order, so duplicates_after is a running total.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.core.OnMessage(ReplyTo(Family::kIPv4, c.request), 1001 * kSecond);
    EXPECT_EQ(session.core.duplicates(), c.duplicates_after);
  }
  EXPECT_EQ(session.core.statistics().received(), 1);
}

TEST(SessionCore, KeepsAwaitingALostRequestWhileTheNumbersMoveOnPastIt) {
  CountingRandom random;
  SessionCore core(Family::kIPv6, kIdentifier, FixedTrackingUuid(), random);
  std::vector<EchoMessage> requests;
  // The awaited numbers are held in chunks of 4096: 3 falls in chunk 0 and 9000 in chunk 2. Chunk
  // 1 is emptied by its replies and released once the numbers reach 8192, while chunk 0 has to
  // stay for the sake of 3.
  for (int sent = 0; sent < 10000; ++sent) {
    requests.push_back(core.BuildRequest(1000 * kSecond));
    core.OnSent();
    // Every request answered at once but two, whose numbers lie in different stretches.
    if (sent != 3 && sent != 9000) {
      ASSERT_TRUE(core.OnMessage(ReplyTo(Family::kIPv6, requests.back()), 1001 * kSecond));
    }
  }
  for (const int late : {3, 9000}) {
    SCOPED_TRACE(late);
    const auto reply = core.OnMessage(ReplyTo(Family::kIPv6, requests[late]), 2000 * kSecond);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value_or(CountedReply{}).sequence, late);
    // Answering 3 empties chunk 0, which is released, so its repeat meets a missing chunk. Chunk 2
    // is the newest and stays even when empty, so the repeat of 9000 meets a cleared bit.
    EXPECT_FALSE(core.OnMessage(ReplyTo(Family::kIPv6, requests[late]), 2001 * kSecond));
  }
  EXPECT_EQ(core.statistics().received(), 10000);
  EXPECT_EQ(core.duplicates(), 2);
}

TEST(SessionCore, IgnoresMessagesThatAreNotOurAwaitedReplies) {
  struct Case {
    const char* name;
    Family family;
    std::function<void(std::vector<std::uint8_t>&)> change;  // applied to our reply
  };
  // The indexes follow the message layout: type in byte 0, code in 1, checksum in 2 and 3,
  // identifier in 4 and 5, sequence in 6 and 7, send time in 8 to 15, UUID in 16 to 31. Setting
  // byte 7 to 1 thus turns sequence 0 into 1, which was not sent.
  const Case cases[] = {
      {"our own request looped back", Family::kIPv4, [](auto& m) { m[0] = 8; }},
      {"destination unreachable", Family::kIPv4, [](auto& m) { m[0] = 3; }},
      {"ipv6 type over ipv4", Family::kIPv4, [](auto& m) { m[0] = 129; }},
      {"ipv4 type over ipv6", Family::kIPv6, [](auto& m) { m[0] = 0; }},
      {"ipv6 echo request", Family::kIPv6, [](auto& m) { m[0] = 128; }},
      {"other identifier", Family::kIPv4, [](auto& m) { m[5] ^= 1; }},
      {"other identifier over ipv6", Family::kIPv6, [](auto& m) { m[4] ^= 0x80; }},
      {"sequence never sent", Family::kIPv4, [](auto& m) { m[7] = 1; }},
      {"foreign uuid", Family::kIPv4, [](auto& m) { m[31] ^= 1; }},
      {"foreign uuid over ipv6", Family::kIPv6, [](auto& m) { m[16] ^= 1; }},
      {"uuid cut short", Family::kIPv4, [](auto& m) { m.resize(31); }},
      {"header only", Family::kIPv4, [](auto& m) { m.resize(8); }},
      {"type only", Family::kIPv4, [](auto& m) { m.resize(1); }},
      {"empty", Family::kIPv4, [](auto& m) { m.clear(); }},
      {"empty over ipv6", Family::kIPv6, [](auto& m) { m.clear(); }},
      {"four bytes over ipv6", Family::kIPv6, [](auto& m) { m.resize(4); }},
      {"garbage", Family::kIPv4, [](auto& m) { std::fill(m.begin(), m.end(), 0xa5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so that request 0 is still awaited when the altered reply
    // arrives.
    OneSent session(c.family);
    std::vector<std::uint8_t> message = ReplyTo(c.family, session.request);
    c.change(message);
    // With its checksum made valid again, so that the change itself is what is judged.
    if (c.family == Family::kIPv4) SealIPv4Checksum(message);
    EXPECT_FALSE(session.core.OnMessage(message, 1001 * kSecond));
    EXPECT_EQ(session.core.statistics().Take().received, 0);
    // The request still awaits its true reply.
    EXPECT_TRUE(session.core.OnMessage(ReplyTo(c.family, session.request), 1001 * kSecond));
  }
}

TEST(SessionCore, CountsAReplyWithWhateverCodeAndTrailingBytes) {
  OneSent session(Family::kIPv4);
  std::vector<std::uint8_t> message = ReplyTo(Family::kIPv4, session.request);
  message[1] = 9;              // code
  message.resize(1500, 0x33);  // more data than we sent
  // Sealed after both changes, since the checksum covers the code and the added bytes too.
  // OnMessage itself looks at neither the code nor the length.
  SealIPv4Checksum(message);
  EXPECT_TRUE(session.core.OnMessage(message, 1001 * kSecond));
}

// Over IPv4 the kernel hands a raw socket damaged messages as they came: a reply whose
// damaged sequence number or send time were taken as they stand would be counted with a
// false round trip, or against a request whose reply was lost.
TEST(SessionCore, IgnoresAnIPv4ReplyWithAnyBitFlipped) {
  // The checksum's own bits are included. One flipped bit changes the sum by a power of two, which
  // is never a multiple of 65535, so the sum cannot come out as 0 again.
  for (std::size_t bit = 0; bit < kEchoMessageSize * 8; ++bit) {
    SCOPED_TRACE(testing::Message() << "bit " << bit);
    OneSent session(Family::kIPv4);
    std::vector<std::uint8_t> message = ReplyTo(Family::kIPv4, session.request);
    // Bits count from the top of each byte: bit 13 is in byte 1 with mask 0x80 >> 5, which is
    // 0x04.
    message[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> bit % 8);
    EXPECT_FALSE(session.core.OnMessage(message, 1001 * kSecond));
    // The damaged message must not have used up the request: the true reply still counts.
    EXPECT_TRUE(session.core.OnMessage(ReplyTo(Family::kIPv4, session.request), 1001 * kSecond));
  }
}

TEST(SessionCore, ChecksIPv4ChecksumOverTheWholeMessage) {
  OneSent session(Family::kIPv4);
  std::vector<std::uint8_t> message = ReplyTo(Family::kIPv4, session.request);
  message.resize(1500, 0x33);  // a peer that echoes more than we sent, checksum left as it was
  // Each added 16-bit word is 0x3333, and five of them make 0xffff, which is zero in ones'
  // complement. A length that adds a multiple of five words would leave the old checksum valid and
  // fail this check.
  EXPECT_FALSE(session.core.OnMessage(message, 1001 * kSecond));
  // This cuts the 1500 bytes back, so the odd last byte is 0x33 and not a zero that the sum would
  // miss.
  message.resize(kEchoMessageSize + 1);  // an odd length, padded to sum
  SealIPv4Checksum(message);
  EXPECT_TRUE(session.core.OnMessage(message, 1001 * kSecond));
}

TEST(SessionCore, WrapsToANewUuidAfterSequence65535AndStillCountsLateOldReplies) {
  CountingRandom random;
  SessionCore core(Family::kIPv4, kIdentifier, FixedTrackingUuid(), random);
  std::vector<EchoMessage> first_round;
  for (int i = 0; i < 65536; ++i) {
    first_round.push_back(core.BuildRequest(i));
    core.OnSent();
  }
  EXPECT_EQ(ReadEcho(first_round.back()).sequence, 65535);
  EXPECT_EQ(core.next_sequence(), 0);
  // OnSent for number 65535 starts the new UUID at once, before any request carries it, and the
  // newest UUID is tracked even with nothing awaited.
  EXPECT_EQ(core.tracked_uuid_count(), 2u);
  const TrackingUuid second = core.newest_uuid();
  EXPECT_NE(second, FixedTrackingUuid());

  const EchoMessage after_wrap = core.BuildRequest(70000);
  core.OnSent();
  EXPECT_EQ(ReadEcho(after_wrap).sequence, 0);
  EXPECT_EQ(ReadEcho(after_wrap).uuid, second);

  // Number 0 exists under both UUIDs; each reply counts for its own.
  EXPECT_TRUE(core.OnMessage(ReplyTo(Family::kIPv4, after_wrap), 70001));
  const auto late = core.OnMessage(ReplyTo(Family::kIPv4, first_round[0]), 70002);
  ASSERT_TRUE(late.has_value());
  // Request 0 was built with send time 0, so the round trip is the receive time itself.
  EXPECT_EQ(late.value_or(CountedReply{}).round_trip, 70002);
  EXPECT_EQ(late.value_or(CountedReply{0, 1}).sequence, 0);
  EXPECT_TRUE(core.OnMessage(ReplyTo(Family::kIPv4, first_round[65535]), 70003));
  EXPECT_FALSE(core.OnMessage(ReplyTo(Family::kIPv4, first_round[65535]), 70004));
  const Snapshot snapshot = core.statistics().Take();
  EXPECT_EQ(snapshot.sent, 65537);
  EXPECT_EQ(snapshot.received, 3);
}

TEST(SessionCore, CountsEachLateReplyUnderAnOlderUuidOnceHoweverManyAreLeft) {
  // A few unanswered numbers are kept as a list after the wrap, many stay a bitmap.
  for (const int every : {20000, 20, 1}) {
    // OnSent compacts at the wrap, before 65535 can be answered, so that number is awaited as
    // well. Steps of 20000 leave 5 numbers, 10 bytes as a list; steps of 20 leave 3278, 6556 bytes
    // against at least 8192 for 16 chunks: both become lists. With step 1, 65536 numbers would
    // need 131072 bytes, so the bits stay.
    SCOPED_TRACE(every);
    CountingRandom random;
    SessionCore core(Family::kIPv4, kIdentifier, FixedTrackingUuid(), random);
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
    // Done while the unanswered requests still keep the older UUID tracked, so these repeats are
    // turned down by its awaited set and not for an unknown UUID. With step 1 there are none.
    for (const EchoMessage& request : answered) {
      SCOPED_TRACE(testing::Message() << "answered " << ReadEcho(request).sequence);
      ASSERT_FALSE(core.OnMessage(ReplyTo(Family::kIPv4, request), 70000));
    }
    for (const EchoMessage& request : unanswered) {
      SCOPED_TRACE(testing::Message() << "unanswered " << ReadEcho(request).sequence);
      ASSERT_TRUE(core.OnMessage(ReplyTo(Family::kIPv4, request), 70000));
      // After the last unanswered request the older UUID is dropped, so the final repeat finds no
      // UUID, where the earlier ones find no awaited number.
      ASSERT_FALSE(core.OnMessage(ReplyTo(Family::kIPv4, request), 70001));
    }
    // Request 0 under the next UUID was sent but never answered, so it is missing here; its UUID
    // is the one still tracked.
    EXPECT_EQ(core.statistics().Take().received, 65536);
    EXPECT_EQ(core.tracked_uuid_count(), 1u);
  }
}

TEST(SessionCore, ForgetsAnOldUuidOnceEveryRequestUnderItWasAnswered) {
  CountingRandom random;
  SessionCore core(Family::kIPv6, kIdentifier, FixedTrackingUuid(), random);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 65536; ++i) {
      const EchoMessage request = core.BuildRequest(i);
      core.OnSent();
      ASSERT_TRUE(core.OnMessage(ReplyTo(Family::kIPv6, request), i + 1));
    }
    // The reply to 65535 arrives when its UUID is no longer the newest. It is the last one awaited
    // there, so counting it also drops that UUID.
    EXPECT_EQ(core.tracked_uuid_count(), 1u);
  }
  EXPECT_EQ(core.statistics().Take().received, 2 * 65536);
}

// The same bytes every time: a random source at its weakest.
class ConstantRandom final : public RandomSource {
 public:
  // Equal bytes make equal UUIDs, so each new draw collides with the first UUID for as long as
  // that one is tracked.
  void Fill(std::span<std::uint8_t> bytes) override { std::fill(bytes.begin(), bytes.end(), 0x55); }
};

TEST(SessionCore, KeepsItsUuidsDistinctEvenFromAWeakRandomSource) {
  ConstantRandom random;
  SessionCore core(Family::kIPv4, kIdentifier, NewTrackingUuid(random), random);
  std::vector<EchoMessage> first_of_round;
  for (int round = 0; round < 3; ++round) {
    first_of_round.push_back(core.BuildRequest(round));
    // OnSent alone moves the numbers on, so only the first request of a round needs building. Each
    // full round ends in a wrap: the second UUID lands one step above the drawn one, the third two
    // and the fourth three.
    for (int i = 0; i < 65536; ++i) core.OnSent();
  }
  // Three rounds with nothing answered, and the new UUID that the last wrap started.
  EXPECT_EQ(core.tracked_uuid_count(), 4u);
  std::vector<TrackingUuid> uuids;
  uuids.reserve(first_of_round.size() + 1);
  for (const EchoMessage& request : first_of_round) uuids.push_back(ReadEcho(request).uuid);
  uuids.push_back(core.newest_uuid());
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    // Counting the bytes up to leave a tracked UUID leaves its version and variant alone.
    EXPECT_EQ(uuids[i][6] >> 4, 4);
    EXPECT_EQ(uuids[i][8] >> 6, 0b10);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(uuids[i], uuids[j]) << i << " " << j;
  }
  // Each reply counts for the request it answers alone.
  for (const EchoMessage& request : first_of_round) {
    SCOPED_TRACE(testing::Message() << "round of send time " << ReadEcho(request).send_time);
    // These requests all have number 0, so the UUID alone decides which one a reply answers.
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
  // In the last row, 0 - kMax still fits, as int64 reaches one further below zero than above it,
  // but 0 - kMin is 2^63, one too many, and is cut to kMax.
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
  for (int i = 8; i < 16; ++i) reply[i] = i == 8 ? 0x80 : 0;  // send time: int64 minimum
  SealIPv4Checksum(reply);  // the peer forged it, checksum and all
  // The core keeps no send times: it takes the one in the reply, so a false one changes the round
  // trip but not whether the reply counts. Here the difference is 2^64 - 1.
  const auto counted = session.core.OnMessage(reply, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted.value_or(CountedReply{}).round_trip, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace echoprobe
