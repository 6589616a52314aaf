/*
 * Drives the prober's engine with no socket or real time: a fake writer stores what the engine
 * sends, a bench owns the simulated clock, and commands are built by hand. A test applies
 * commands, runs the clock forward, feeds replies made from the stored requests back in, and then
 * compares the records the engine wrote. Two clocks are in play: sends are scheduled on the
 * monotonic one, while requests and replies are stamped with the wall clock, a fixed offset ahead.
 */
#include "exporter/prober_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "echo/packet.h"
#include "testing/fakes.h"

namespace echoprobe::exporter {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// Wall readings are this far ahead of monotonic ones, so a reply stamped with the wrong clock
// would yield a round trip nowhere near the expected one.
constexpr std::int64_t kWallOffset = 1'766'000'000 * kSecond;

// Keeps every request written, with its family and where it went.
class FakeWriter final : public RequestWriter {
 public:
  struct Written {
    Family family;
    PeerAddress peer;
    EchoMessage message;  // its first bytes
    // The writer's monotonic clock at the write; add kWallOffset to get the send time the engine
    // was given.
    std::int64_t at;
    std::vector<std::uint8_t> bytes;  // all of it
    std::uint8_t source_first_byte;   // 0 for none
  };
  int Write(Family family, const PeerAddress& peer, const std::uint8_t* source,
            std::span<const std::uint8_t> message) override {
    // A failed write stores nothing, so requests and the engine's records then no longer pair up
    // by index.
    if (fail_with != 0) return fail_with;
    Written written{family,
                    peer,
                    {},
                    now,
                    {message.begin(), message.end()},
                    source != nullptr ? source[0] : std::uint8_t{0}};
    // Needs at least kEchoMessageSize bytes, which the engine's smallest request has.
    std::copy_n(message.begin(), kEchoMessageSize, written.message.begin());
    requests.push_back(written);
    return 0;
  }
  // The bench's one clock. Set it before calling SendDue, or stored requests carry a stale time.
  std::int64_t now = 0;
  int fail_with = 0;
  std::vector<Written> requests;
};

Command Add(std::uint32_t target, const char* address, std::int64_t interval = kSecond) {
  Command command;
  command.kind = CommandKind::kAdd;
  command.target = target;
  command.interval = interval;
  // A colon occurs only in IPv6 text. An IPv4 address fills just the first four bytes, where the
  // engine reads it.
  if (std::strchr(address, ':') != nullptr) {
    command.family = 6;
    inet_pton(AF_INET6, address, command.address);
  } else {
    command.family = 4;
    inet_pton(AF_INET, address, command.address);
  }
  return command;
}

Command Remove(std::uint32_t target) {
  Command command;
  command.kind = CommandKind::kRemove;
  command.target = target;
  return command;
}

// An engine, its writer and one simulated clock.
struct Bench {
  // The engine keeps a reference to `random` and draws from it while being constructed, so
  // `random` must stay declared before `engine`.
  explicit Bench(std::array<int, 2> errors = {0, 0}) : engine(random, errors) {}
  // Runs the engine from now to `until`, waking at each send.
  void RunUntil(std::int64_t until) {
    for (;;) {
      const auto next = engine.NextSend();
      // A send due exactly at `until` still goes out; callers that want it left out pass one
      // nanosecond less.
      if (!next || *next > until) break;
      // The clock never steps back here, even when the next entry fell due before the present
      // time. SendDue takes every due entry off the heap, including those of removed targets, so
      // the loop advances.
      writer.now = std::max(writer.now, *next);
      engine.SendDue(writer.now, kWallOffset + writer.now, writer);
    }
    writer.now = until;
  }
  std::vector<Record> Take() {
    std::vector<Record> taken = engine.records();
    engine.records().clear();
    return taken;
  }
  CountingRandom random;
  ProberEngine engine;
  FakeWriter writer;
};

// A target with no such record is absent rather than zero, so comparing whole maps also proves
// that no other target has one.
std::map<std::uint32_t, int> CountOf(const std::vector<Record>& records, RecordKind kind) {
  std::map<std::uint32_t, int> counts;
  for (const Record& record : records) {
    if (record.kind == kind) ++counts[record.target];
  }
  return counts;
}

TEST(ProberEngine, KeepsEachTargetOnItsOwnGridAndSpreadsTheTargetsOverTheInterval) {
  Bench bench;
  constexpr int kTargets = 100;
  for (std::uint32_t id = 1; id <= kTargets; ++id) {
    ASSERT_TRUE(bench.engine.Apply(Add(id, "127.0.0.1"), 0));
  }
  // Phases lie in [0, 1 s), so stopping just short of 10 s gives each target exactly ten sends; a
  // phase of 0 would otherwise add an eleventh at 10 s.
  bench.RunUntil(10 * kSecond - 1);
  std::map<std::uint32_t, std::vector<std::int64_t>> times;
  for (std::size_t i = 0; i < bench.writer.requests.size(); ++i) {
    // Record i belongs to request i because every write succeeds, nothing else is recorded and the
    // records are not cleared before this loop.
    const Record& record = bench.engine.records()[i];
    ASSERT_EQ(record.kind, RecordKind::kSent);
    times[record.target].push_back(bench.writer.requests[i].at);
  }
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kTargets));
  std::vector<std::int64_t> phases;
  for (const auto& [target, at] : times) {
    SCOPED_TRACE(target);
    ASSERT_EQ(at.size(), 10U);
    for (std::size_t k = 0; k < at.size(); ++k) EXPECT_EQ(at[k], at[0] + k * kSecond);
    phases.push_back(at[0]);
  }
  // No tenth of the second holds more than twice its share of the starts.
  std::array<int, 10> per_tenth{};
  for (const std::int64_t phase : phases)
    ++per_tenth[static_cast<std::size_t>(phase / (kSecond / 10))];
  for (const int count : per_tenth) EXPECT_LE(count, 2 * kTargets / 10);
}

TEST(ProberEngine, MatchesEachReplyToItsTargetByIdentifierAndCountsDuplicatesAndLateOnes) {
  Bench bench;
  ASSERT_TRUE(bench.engine.Apply(Add(1, "127.0.0.1"), 0));
  ASSERT_TRUE(bench.engine.Apply(Add(2, "127.0.0.2"), 0));
  ASSERT_TRUE(bench.engine.Apply(Add(3, "::1"), 0));
  bench.RunUntil(3 * kSecond);
  const std::vector<FakeWriter::Written> sent = bench.writer.requests;
  ASSERT_EQ(sent.size(), 9U);
  bench.Take();
  std::map<std::uint16_t, int> identifiers;
  for (const auto& request : sent) {
    const EchoFields fields = ReadEcho(request.message);
    identifiers[fields.identifier]++;
  }
  // Each family has its own identifier counter, so three distinct values rest on the two counters'
  // different random starts as well as on counting up within IPv4.
  EXPECT_EQ(identifiers.size(), 3U);
  // Every request answered 2 ms after it went out, except that the first of each target
  // comes back once more, and its second comes back after the next request (late).
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto reply = EchoReplyTo(sent[i].family, sent[i].message);
    const std::int64_t delay = 2'000'000;
    bench.engine.OnMessage(sent[i].family, reply, kWallOffset + sent[i].at + delay);
  }
  // The starts are about 0.236 s for target 2, 0.618 s for 1 and 0.854 s for 3, so the first three
  // requests are one from each target.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto reply = EchoReplyTo(sent[i].family, sent[i].message);
    bench.engine.OnMessage(sent[i].family, reply, kWallOffset + sent[i].at + 3'000'000);
  }
  const std::vector<Record> records = bench.Take();
  EXPECT_EQ(CountOf(records, RecordKind::kReply),
            (std::map<std::uint32_t, int>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(CountOf(records, RecordKind::kDuplicate),
            (std::map<std::uint32_t, int>{{1, 1}, {2, 1}, {3, 1}}));
  int late = 0;
  for (const Record& record : records) {
    if (record.kind != RecordKind::kReply) continue;
    EXPECT_EQ(record.value, 2'000'000);
    late += (record.flags & kLateFlag) != 0;
  }
  // Read after each target's third request had gone out, but by their time stamps only the
  // replies to its first request arrived after the next had gone; those to its second came
  // before its third went out.
  EXPECT_EQ(late, 3);
}

TEST(ProberEngine, IgnoresForeignMessagesAndThoseOfRemovedTargets) {
  Bench bench;
  ASSERT_TRUE(bench.engine.Apply(Add(1, "127.0.0.1"), 0));
  ASSERT_TRUE(bench.engine.Apply(Add(2, "127.0.0.2"), 0));
  bench.RunUntil(kSecond);
  auto sent = bench.writer.requests;
  // Target 2 starts at 0.236 s and target 1 at 0.618 s, so the order of sending is not that of the
  // numbers.
  ASSERT_EQ(sent.size(), 2U);
  // Target 1's request first.
  if (bench.Take()[0].target != 1) std::swap(sent[0], sent[1]);
  ASSERT_TRUE(bench.engine.Apply(Remove(2), kSecond));
  EchoMessage foreign = sent[0].message;
  foreign[20] ^= 0xff;  // another UUID (after the send time)
  const std::vector<EchoMessage> messages = {
      EchoReplyTo(Family::kIPv4, foreign),
      sent[0].message,                              // a request, not a reply
      EchoReplyTo(Family::kIPv4, sent[1].message),  // its target is gone
  };
  for (const auto& message : messages) bench.engine.OnMessage(Family::kIPv4, message, kWallOffset);
  // Identifiers are looked up per family, and no IPv6 session exists to own this one.
  bench.engine.OnMessage(Family::kIPv6, EchoReplyTo(Family::kIPv4, sent[0].message), kWallOffset);
  // Seven bytes fall short of the 8-byte echo header, so the message is dropped before its
  // identifier is read.
  bench.engine.OnMessage(Family::kIPv4, std::span<const std::uint8_t>(sent[0].message).first(7),
                         kWallOffset);
  for (const Record& record : bench.Take())
    ADD_FAILURE() << "target " << record.target << " kind " << static_cast<int>(record.kind);
  // Target 2's entry for 1.236 s is still in the schedule and must be skipped without a send.
  // Target 1 sends at 1.618 s and 2.618 s, hence two.
  bench.RunUntil(3 * kSecond);
  EXPECT_EQ(CountOf(bench.Take(), RecordKind::kSent), (std::map<std::uint32_t, int>{{1, 2}}));
}

TEST(ProberEngine, ReportsFailedSendsAndMissingSocketsAndRefusesMalformedCommands) {
  Bench bench({0, EPERM});
  ASSERT_TRUE(bench.engine.Apply(Add(1, "127.0.0.1"), 0));
  // The command is well formed, so Apply returns true although IPv6 has no socket; the failure
  // shows only as a record, and no session is made.
  ASSERT_TRUE(bench.engine.Apply(Add(2, "::1"), 0));
  bench.writer.fail_with = ENETUNREACH;
  bench.RunUntil(2 * kSecond - 1);
  const std::vector<Record> records = bench.Take();
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].kind, RecordKind::kSocketMissing);
  EXPECT_EQ(records[0].target, 2U);
  EXPECT_EQ(records[0].code, EPERM);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(records[i].kind, RecordKind::kSendFailed);
    EXPECT_EQ(records[i].code, ENETUNREACH);
    // The value counts attempts, failed ones included: 1 at 0.618 s, 2 at 1.618 s.
    EXPECT_EQ(records[i].value, static_cast<std::int64_t>(i));
  }
  Command bad_family = Add(3, "127.0.0.1");
  bad_family.family = 5;
  // 1000 ns is below the 10 ms minimum.
  Command too_fast = Add(4, "127.0.0.1", 1000);
  Command bad_kind = Add(5, "127.0.0.1");
  bad_kind.kind = static_cast<CommandKind>(9);
  for (const Command& command : {bad_family, too_fast, bad_kind}) {
    EXPECT_FALSE(bench.engine.Apply(command, 0));
  }
  // Only target 1 has a session: target 2 lacked a socket and the other three were refused.
  EXPECT_EQ(bench.engine.target_count(), 1U);
}

TEST(ProberEngine, SendsOnceAfterAStallAndKeepsTheGrid) {
  Bench bench;
  ASSERT_TRUE(bench.engine.Apply(Add(1, "127.0.0.1"), 0));
  bench.RunUntil(kSecond);
  ASSERT_EQ(bench.writer.requests.size(), 1U);
  const std::int64_t first = bench.writer.requests[0].at;
  // Stopped for five seconds: one request goes out when it wakes, then the grid goes on.
  bench.writer.now = first + 5 * kSecond + 300;
  bench.engine.SendDue(bench.writer.now, kWallOffset + bench.writer.now, bench.writer);
  ASSERT_EQ(bench.writer.requests.size(), 2U);
  // The overdue send was for first + 1 s. Its successor, first + 2 s, is 3 s and 300 ns behind, so
  // it moves on by 3 + 1 intervals to first + 6 s.
  EXPECT_EQ(bench.engine.NextSend(), first + 6 * kSecond);
}

TEST(ProberEngine, SendsTheGroupsPayloadSizeFromItsSourceAndCountsTheLongerReplies) {
  Bench bench;
  Command command = Add(1, "127.0.0.1");
  command.payload_size = 100;
  command.has_source = 1;
  inet_pton(AF_INET, "127.0.0.9", command.source);
  ASSERT_TRUE(bench.engine.Apply(command, 0));
  // 100 bytes of data after the 8-byte echo header.
  EXPECT_EQ(bench.engine.largest_message(), 108U);
  bench.RunUntil(kSecond);
  ASSERT_EQ(bench.writer.requests.size(), 1U);
  const FakeWriter::Written& request = bench.writer.requests[0];
  ASSERT_EQ(request.bytes.size(), 108U);
  EXPECT_EQ(request.source_first_byte, 127);
  // The peer's reply: the whole message echoed, its checksum made anew over all of it.
  std::vector<std::uint8_t> reply = request.bytes;
  reply[0] = kIcmpEchoReply;
  // The checksum covers the type byte just changed, so it has to be made again before the engine
  // sees the reply.
  SealIPv4Checksum(reply);
  bench.Take();
  bench.engine.OnMessage(Family::kIPv4, reply, kWallOffset + request.at + 1000);
  EXPECT_EQ(CountOf(bench.Take(), RecordKind::kReply), (std::map<std::uint32_t, int>{{1, 1}}));
  // Above the 65507-byte limit, so the command is refused before the running session is touched.
  command.payload_size = 70000;
  EXPECT_FALSE(bench.engine.Apply(command, 0));
}

TEST(SpreadPhase, StaysWithinTheInterval) {
  for (const std::int64_t interval : {std::int64_t{100'000'000}, kSecond, 60 * kSecond}) {
    // Target 0 gives phase 0. The multiplication wraps modulo 2^32, so 0xfffffffe acts as -2: a
    // fraction of about 1 - 0.236 = 0.764, or 76 ms of a 100 ms interval.
    for (std::uint32_t target : {0U, 1U, 2U, 12345U, 0xfffffffeU}) {
      const std::int64_t phase = SpreadPhase(target, interval);
      EXPECT_GE(phase, 0);
      // Strictly less, since the fraction is at most 2^32 - 1 and the product is divided by 2^32.
      EXPECT_LT(phase, interval);
    }
  }
}

}  // namespace
}  // namespace echoprobe::exporter
