#include "echo/session_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "echo/echo_socket.h"
#include "testing/fakes.h"

namespace echoprobe {
namespace {

constexpr std::uint16_t kIdentifier = 0x4d2f;
constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kWallOffset = FakeNetwork::kWallOffset;

// One run of the loop over a FakeNetwork, with what it handed out.
struct LoopRun {
  explicit LoopRun(Family family = Family::kIPv4)
      : network(family), core(family, kIdentifier, FixedTrackingUuid(), random) {}

  LoopPlatform Platform() {
    return {network, network, network, [this](const Error& error) { logged.push_back(error); }};
  }

  // The first request, then the loop.
  Result<> Run(std::int64_t reply_limit) {
    const LoopPlatform platform = Platform();
    auto start = SendFirstRequest(core, platform);
    if (!start) return std::unexpected(start.error());
    return RunEchoLoop(core, platform, *start, reply_limit,
                       [this](const CountedReply& reply, const Snapshot& snapshot) {
                         replies.push_back(reply);
                         snapshots.push_back(snapshot);
                         replied_at.push_back(network.now);
                         if (on_reply) on_reply(reply);
                       });
  }

  std::vector<std::uint16_t> WrittenSequences() const {
    std::vector<std::uint16_t> sequences;
    sequences.reserve(network.written.size());
    for (const EchoMessage& request : network.written)
      sequences.push_back(ReadEcho(request).sequence);
    return sequences;
  }

  CountingRandom random;
  FakeNetwork network;
  SessionCore core;
  std::function<void(const CountedReply&)> on_reply;
  std::vector<CountedReply> replies;
  std::vector<Snapshot> snapshots;  // handed with each reply
  std::vector<std::int64_t> replied_at;
  std::vector<Error> logged;
};

SendFailure Refused(int code) {
  return SendFailure{code == ENOBUFS,
                     SocketError("write", Family::kIPv4, "198.18.0.2", "sendto", code)};
}

TEST(EchoLoop, SendsExactlyTheLimitAndEndsRightAfterThatManyReplies) {
  LoopRun run;
  const std::int64_t start = run.network.now;
  run.network.peer = FakeNetwork::Echoing(10 * kMillisecond);
  ASSERT_TRUE(run.Run(3));
  EXPECT_EQ(run.WrittenSequences(), (std::vector<std::uint16_t>{0, 1, 2}));
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[2].round_trip, 10 * kMillisecond);
  // Each reply comes with the figures that count it.
  for (std::size_t i = 0; i < run.snapshots.size(); ++i) {
    EXPECT_EQ(run.snapshots[i].received, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(run.snapshots[i].sent, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(run.snapshots[i].max_round_trip, 10 * kMillisecond);
  }
  // Ended on the third reply, not a moment later, and read the socket only when a message
  // waited, but for the read right after the first request, which found it empty.
  EXPECT_EQ(run.network.now, start + 2 * kSecond + 10 * kMillisecond);
  EXPECT_EQ(run.network.read_attempts, 3 + 1);
  EXPECT_TRUE(run.logged.empty());
}

TEST(EchoLoop, StopsSendingAtTheLimitWhenRepliesAreMissing) {
  LoopRun run;
  run.network.peer = [](FakeNetwork& network, const EchoMessage& request) {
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
  const std::vector<std::int64_t> expected = {start, start + 3510 * kMillisecond,
                                              start + 4 * kSecond, start + 5 * kSecond};
  EXPECT_EQ(run.network.written_at, expected);
}

TEST(EchoLoop, ReadsRightAfterARequestOnlyWhileRepliesComeThatFast) {
  struct Case {
    const char* name;
    std::function<std::int64_t(std::uint16_t sequence)> delay;
    int reads, waits;
  };
  // 40 requests: 39 waits for their ticks, and one for each reply not read after its request.
  const Case cases[] = {
      {"at once", [](std::uint16_t) { return 0; }, 40, 39},
      // The reads after the first request, the 16th and the 32nd find nothing.
      {"after 10 ms", [](std::uint16_t) { return 10 * kMillisecond; }, 40 + 3, 39 + 40},
      // From number 20 on at once, which the read after the 32nd request finds.
      {"after 10 ms, then at once",
       [](std::uint16_t sequence) { return sequence < 20 ? 10 * kMillisecond : 0; }, 40 + 2,
       39 + 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun run;
    run.network.peer = [&c](FakeNetwork& network, const EchoMessage& request) {
      network.Deliver(network.now + c.delay(ReadEcho(request).sequence),
                      ReplyTo(network.family, request));
    };
    ASSERT_TRUE(run.Run(40));
    EXPECT_EQ(run.replies.size(), 40u);
    EXPECT_EQ(run.network.read_attempts, c.reads);
    EXPECT_EQ(run.network.waits, c.waits);
  }
}

TEST(EchoLoop, TakesWhatWaitsBeforeTheRequestThatFellDue) {
  struct Case {
    const char* name;
    bool stopped;  // in the wait; otherwise the first reply's handler holds the loop up
  };
  for (const Case& c : {Case{"stopped in the wait", true}, Case{"held up by a handler", false}}) {
    SCOPED_TRACE(c.name);
    LoopRun run;
    const std::int64_t start = run.network.now;
    // Number 1's reply, and a duplicate of it, come while the loop is held up from 1.1 s for
    // 3 s, past the ticks at 2, 3 and 4 s.
    run.network.peer = [&c](FakeNetwork& network, const EchoMessage& request) {
      const std::uint16_t sequence = ReadEcho(request).sequence;
      const std::int64_t delay = sequence == 0 && !c.stopped ? 1100 : 200;
      network.Deliver(network.now + delay * kMillisecond, ReplyTo(network.family, request));
      if (sequence == 1) {
        network.Deliver(network.now + 250 * kMillisecond, ReplyTo(network.family, request));
      }
    };
    if (c.stopped) run.network.stop = {start + 1100 * kMillisecond, 3 * kSecond};
    run.on_reply = [&](const CountedReply& reply) {
      if (!c.stopped && reply.sequence == 0) run.network.now += 3 * kSecond;
    };
    ASSERT_TRUE(run.Run(3));
    ASSERT_EQ(run.snapshots.size(), 3u);
    // As on the wire: number 1's reply came before number 2 went out.
    EXPECT_EQ(run.replies[1].sequence, 1);
    EXPECT_EQ(run.replies[1].round_trip, 200 * kMillisecond);
    EXPECT_EQ(run.snapshots[1].sent, 2);
    EXPECT_EQ(run.snapshots[1].loss_percent, 0);
    EXPECT_EQ(run.network.written_at,
              (std::vector<std::int64_t>{start, start + kSecond, start + 4100 * kMillisecond}));
  }
}

TEST(EchoLoop, HoldsADueRequestBackByABoundedNumberOfMessages) {
  LoopRun run;
  const std::int64_t start = run.network.now;
  // Copies of the first reply, one every 10 us for 1.5 s, and a stop from 0.5 s for a second:
  // 100,000 wait when the loop comes back, past the tick at 1 s.
  std::optional<std::size_t> waiting_at_second_request;
  run.network.peer = [&](FakeNetwork& network, const EchoMessage& request) {
    if (ReadEcho(request).sequence == 1) {
      waiting_at_second_request = static_cast<std::size_t>(
          std::distance(network.deliveries.begin(), network.deliveries.upper_bound(network.now)));
    }
    if (ReadEcho(request).sequence != 0) return;
    for (int i = 1; i <= 150'000; ++i) {
      network.Deliver(network.now + i * 10'000, ReplyTo(network.family, request));
    }
  };
  run.network.stop = {start + 500 * kMillisecond, kSecond};
  run.network.end_of_time = start + 1600 * kMillisecond;
  EXPECT_EQ(run.Run(0), Fail(std::string(FakeNetwork::kOutOfTime)));
  ASSERT_EQ(run.network.written_at.size(), 2u);
  EXPECT_EQ(run.network.written_at[1], start + 1500 * kMillisecond);
  // The request went out after a few of them, not after all.
  ASSERT_TRUE(waiting_at_second_request.has_value());
  EXPECT_GT(waiting_at_second_request.value_or(0), 99'000u);
}

TEST(EchoLoop, EndsWithTheFirstRequestsError) {
  LoopRun run;
  run.network.write_results.push_back(std::unexpected(Refused(ENETUNREACH)));
  EXPECT_EQ(run.Run(3), Fail("write ip4:icmp 198.18.0.2: sendto: network is unreachable"));
  EXPECT_TRUE(run.network.written.empty());
  EXPECT_TRUE(run.logged.empty());
  EXPECT_EQ(run.core.statistics().Take().sent, 0);
}

TEST(EchoLoop, LogsALaterRefusedRequestAndResendsItsNumber) {
  LoopRun run;
  run.network.peer = FakeNetwork::Echoing(kMillisecond);
  run.network.write_results = {{}, std::unexpected(Refused(ENETUNREACH))};
  ASSERT_TRUE(run.Run(3));
  EXPECT_EQ(run.network.write_attempts, 4);
  EXPECT_EQ(run.WrittenSequences(), (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(run.core.statistics().Take().sent, 3);
  EXPECT_EQ(run.logged,
            std::vector{Error(
                "sending packet: write ip4:icmp 198.18.0.2: sendto: network is unreachable")});
}

TEST(EchoLoop, WritesAgainBrieflyWhileTheKernelLacksBufferSpace) {
  struct Case {
    const char* name;
    int refusals;
    int code;
    bool sent;
    std::vector<std::int64_t> pauses;
  };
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
    const Result<> result = run.Run(1);
    EXPECT_EQ(result.has_value(), c.sent);
    EXPECT_EQ(run.network.pauses, c.pauses);
    if (c.sent) {
      // The request that went out carries the time of the write that succeeded.
      ASSERT_EQ(run.network.written.size(), 1u);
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
    EXPECT_EQ(run.replies[0].round_trip, (kernel_time ? 16 : 20) * kMillisecond);
  }
}

TEST(EchoLoop, SendsTheFirstRequestAloneAndStartsTheScheduleThere) {
  LoopRun run;
  run.network.peer = FakeNetwork::Echoing(kMillisecond);
  const LoopPlatform platform = run.Platform();
  const std::int64_t sent_at = run.network.now;
  auto start = SendFirstRequest(run.core, platform);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(*start, sent_at);
  EXPECT_EQ(run.network.written.size(), 1u);
  EXPECT_EQ(run.network.read_attempts, 0);

  // What runs between the two (the confinement) may take its time: the schedule holds.
  run.network.now += 300 * kMillisecond;
  ASSERT_TRUE(RunEchoLoop(run.core, platform, *start, 3, {}).has_value());
  ASSERT_EQ(run.network.written_at.size(), 3u);
  EXPECT_EQ(run.network.written_at[1] - run.network.written_at[0], kSecond);
  EXPECT_EQ(run.network.written_at[2] - run.network.written_at[0], 2 * kSecond);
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
    foreign[20] ^= 0xff;
    network.Deliver(network.now + 7 * kMillisecond, foreign);
    network.Deliver(network.now + 8 * kMillisecond, std::vector<std::uint8_t>(3, 0x81));
  };
  run.network.end_of_time = run.network.now + 70000 * kSecond;
  EXPECT_EQ(run.Run(0), Fail(std::string(FakeNetwork::kOutOfTime)));
  const Snapshot snapshot = run.core.statistics().Take();
  EXPECT_EQ(snapshot.sent, 70000);
  // 656 numbers below 65536 and 45 of the 4464 after the wrap end in 07.
  EXPECT_EQ(snapshot.received, 70000 - 656 - 45);
  EXPECT_EQ(static_cast<std::int64_t>(run.replies.size()), snapshot.received);
  // One read for each message delivered: three for every request answered, and the
  // duplicates of the 6554 numbers below 65536 and the 447 after the wrap that end in 3; and
  // the reads right after the first request and every 16th, which find nothing.
  EXPECT_EQ(run.network.read_attempts,
            3 * snapshot.received + 6554 + 447 + 1 + 70000 / kReadAfterSendRetry);
  EXPECT_EQ(run.core.tracked_uuid_count(), 2u);
}

TEST(EchoLoop, IgnoresAMessageTheKernelCutShort) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(family == Family::kIPv4 ? "ipv4" : "ipv6");
    LoopRun run(family);
    run.network.peer = [](FakeNetwork& network, const EchoMessage& request) {
      // Zeros change no checksum: what fits in the buffer looks like a whole, valid reply.
      std::vector<std::uint8_t> oversized = ReplyTo(network.family, request);
      oversized.resize(65'000, 0);
      network.Deliver(network.now + 5 * kMillisecond, oversized);
      network.Deliver(network.now + 9 * kMillisecond, ReplyTo(network.family, request));
    };
    EXPECT_EQ(run.Run(1), Result<>{});
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0].round_trip, 9 * kMillisecond);
  }
}

TEST(NextTick, IsTheFirstScheduledMomentAfterNow) {
  struct Case {
    std::int64_t now, next;
  };
  const Case cases[] = {{0, kSecond},
                        {1, kSecond},
                        {kSecond - 1, kSecond},
                        {kSecond, 2 * kSecond},
                        {3500 * kMillisecond, 4 * kSecond},
                        {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(NextTick(0, c.now), c.next);
    EXPECT_EQ(NextTick(kWallOffset, kWallOffset + c.now), kWallOffset + c.next);
  }
}

}  // namespace
}  // namespace echoprobe
