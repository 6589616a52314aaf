// End-to-end cases of the report lines in JSON form, read from the running binary.

#include <gtest/gtest.h>
#include <signal.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "fake_peer.h"
#include "figures.h"
#include "namespace.h"
#include "process.h"
#include "stream.h"

namespace echoprobe::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct JsonRow {
  const char* bad_pct_text;  // the loss exactly as written
  Figures figures;           // what the peer's delays give, in milliseconds
};

TEST(JsonReport, WritesOneCompactObjectPerCountedReplyAndNothingBefore) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  ASSERT_EQ(SilenceKernelEcho(), "");
  // Request 0 is answered last, after request 2 went out, so the loss goes 50, 33.3…, 0.
  Script script{.by_sequence = {{0, {Reply{milliseconds(2100)}}}}};
  auto peer = FakePeer::Start(Family::kIpv4, script);
  ASSERT_TRUE(peer.has_value()) << peer.error();
  const JsonRow expected[] = {
      {"50", {1, 50, 0, 0, 0, 0}},
      {"33.33333333333333", {2, 1.0 / 3 * 100, 0, 0, 0, 0}},
      {"0", {3, 0, 2100, 2100, 700, 989}},
  };

  RunningProcess probe(kBinary, {"echoprobe", "-d", "127.0.0.1", "-o", "json", "-c", "3"});
  ASSERT_TRUE(probe.started());
  // No header and nothing else before the first counted reply, which comes about 1 s in.
  probe.Pump(milliseconds(800));
  EXPECT_EQ(probe.Pending(Channel::kOut), "");
  for (const JsonRow& row : expected) {
    SCOPED_TRACE("line " + std::to_string(row.figures.n));
    auto line = probe.ReadLine(Channel::kOut, seconds(3));
    ASSERT_TRUE(line.has_value()) << "no line; stderr so far: " << probe.Pending(Channel::kErr);
    EXPECT_NE(line->find(std::string("\"bad_pct\":") + row.bad_pct_text + ","), std::string::npos)
        << *line;

    auto object = nlohmann::ordered_json::parse(*line, nullptr, false);
    ASSERT_TRUE(object.is_object()) << *line;
    // Compact: the line is exactly what its members give written with no spaces, in the
    // order they came, and that order is the byte order of the keys.
    EXPECT_EQ(*line, object.dump());
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"avg", "bad_pct", "last", "max", "n", "stddev", "ts"}));
    ASSERT_TRUE(object["ts"].is_string());
    ExpectCurrentTimestamp(object["ts"].get<std::string>());
    for (const char* key : {"avg", "last", "max", "n", "stddev"})
      EXPECT_TRUE(object[key].is_number_integer()) << key;
    ExpectFigures(Figures{object["n"].get<std::int64_t>(), object["bad_pct"].get<double>(),
                          object["last"].get<std::int64_t>(), object["max"].get<std::int64_t>(),
                          object["avg"].get<std::int64_t>(), object["stddev"].get<std::int64_t>()},
                  row.figures);
  }
  ProcessResult result = probe.Wait(seconds(2));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(ReportOutput, ReaderThatGoesAwayEndsTheProcessByBrokenPipe) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  RunningProcess probe(kBinary, {"echoprobe", "-d", "127.0.0.1", "-c", "3"});
  ASSERT_TRUE(probe.started());
  EXPECT_EQ(probe.ReadLine(Channel::kOut, seconds(2)), "ts,n,ok_pct,last,max,avg,stddev");
  probe.CloseOutput();
  // The next row's write meets a pipe without reader, at the latest one period later.
  ProcessResult result = probe.Wait(seconds(3));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(result.err, "");
}

TEST(ReportOutput, FailedWritesAreIgnoredAndTheRunGoesOn) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  // Every write to /dev/full fails with "no space left on device".
  RunningProcess probe(kBinary, {"echoprobe", "-d", "127.0.0.1", "-c", "2"}, "/dev/full");
  ASSERT_TRUE(probe.started());
  ProcessResult result = probe.Wait(seconds(4));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

// A peer can echo any eight bytes as our send time. The round trips they give are far outside
// what 64-bit nanoseconds hold, and the figures must saturate rather than wrap.
TEST(CsvReport, SaturatesRoundTripsFromExtremeSendTimes) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  ASSERT_EQ(SilenceKernelEcho(), "");
  Script script{.by_sequence = {{0, {Reply{milliseconds(0), Answer::kEarliestSendTime}}},
                                {1, {Reply{milliseconds(0), Answer::kLatestSendTime}}}}};
  auto peer = FakePeer::Start(Family::kIpv4, script);
  ASSERT_TRUE(peer.has_value()) << peer.error();

  ProcessResult result =
      RunProcess(kBinary, {"echoprobe", "-d", "127.0.0.1", "-c", "2"}, seconds(5));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<Request> requests = (*peer)->Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<CsvRow> rows;
  std::size_t start = result.out.find('\n') + 1;
  for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    auto row = ParseCsvRow(result.out.substr(start, end - start));
    ASSERT_TRUE(row.has_value()) << result.out;
    rows.push_back(*row);
  }
  ASSERT_EQ(rows.size(), 2u) << result.out;

  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLongestMs = kLongest / 1'000'000;
  // The first round trip, now minus the earliest time, is the longest that fits.
  const Figures& first = rows[0].figures;
  EXPECT_EQ(first.n, 1);
  EXPECT_EQ(first.loss_pct, 0);
  EXPECT_EQ(first.last, kLongestMs);
  EXPECT_EQ(first.max, kLongestMs);
  EXPECT_EQ(first.avg, kLongestMs);
  EXPECT_EQ(first.stddev, 0);

  // The second, now minus the latest time, is hugely negative but fits; taken at a receive
  // time t, the mean of the two is t / 2 and their deviation the longest minus t / 2.
  const Figures& second = rows[1].figures;
  const std::int64_t t = requests[1].arrival_wall_ns;
  const std::int64_t slack = std::chrono::nanoseconds(Slack()).count();
  EXPECT_EQ(second.n, 2);
  EXPECT_EQ(second.loss_pct, 0);
  EXPECT_GE(second.last, (t - kLongest) / 1'000'000 - 1);
  EXPECT_LE(second.last, (t + slack - kLongest) / 1'000'000 + 1);
  EXPECT_EQ(second.max, kLongestMs);
  EXPECT_GE(second.avg, t / 2 / 1'000'000 - 1);
  EXPECT_LE(second.avg, (t + slack) / 2 / 1'000'000 + 1);
  EXPECT_GE(second.stddev, (kLongest - (t + slack) / 2) / 1'000'000 - 1);
  EXPECT_LE(second.stddev, (kLongest - t / 2) / 1'000'000 + 1);
}

}  // namespace
}  // namespace echoprobe::e2e
