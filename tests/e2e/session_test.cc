// End-to-end cases of the echo session: the real binary in private network namespaces,
// answered by the kernel or by a fake peer of our own.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <thread>

#include "fake_peer.h"
#include "figures.h"
#include "namespace.h"
#include "process.h"
#include "stream.h"

namespace echoprobe::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr const char* kHeader = "ts,n,ok_pct,last,max,avg,stddev";
constexpr std::size_t kRequestSize = 32;

// Names a parameterised case after its `name` field.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& case_info) {
  return case_info.param.name;
}

milliseconds Since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// ---- Answered by the kernel over loopback ----

struct LoopbackCase {
  const char* name;
  const char* address;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LoopbackCase& c, std::ostream* out) { *out << c.name; }

class KernelLoopback : public testing::TestWithParam<LoopbackCase> {};

TEST_P(KernelLoopback, StreamsThreeRowsAndExitsRightAfterTheThird) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  RunningProcess probe(kBinary, {"echoprobe", "-d", GetParam().address, "-c", "3"});
  ASSERT_TRUE(probe.started());
  EXPECT_EQ(probe.ReadLine(Channel::kOut, seconds(2)), kHeader);

  steady_clock::time_point last_row;
  for (std::int64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE("row " + std::to_string(n));
    auto line = probe.ReadLine(Channel::kOut, seconds(3));
    ASSERT_TRUE(line.has_value()) << "no row; stderr so far: " << probe.Pending(Channel::kErr);
    last_row = steady_clock::now();
    // One request a second, the first at once: row n arrives about n - 1 seconds in.
    milliseconds arrival = Since(probe.start_time());
    EXPECT_GE(arrival, milliseconds(1000 * (n - 1) - 100));
    EXPECT_LE(arrival, milliseconds(1000 * (n - 1) + 500));
    auto row = ParseCsvRow(*line);
    ASSERT_TRUE(row.has_value()) << *line;
    ExpectCurrentTimestamp(row->ts);
    EXPECT_EQ(row->figures.n, n);
    EXPECT_EQ(row->figures.loss_pct, 0);
    if (n < 3) {
      EXPECT_TRUE(probe.Running()) << "ended before its reply limit";
    }
  }
  ProcessResult result = probe.Wait(seconds(3));
  EXPECT_LT(Since(last_row), seconds(1)) << "did not end promptly after the last counted reply";
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Addresses, KernelLoopback,
                         testing::Values(LoopbackCase{"Ipv4", "127.0.0.1"},
                                         LoopbackCase{"Ipv6", "::1"},
                                         LoopbackCase{"Ipv4Mapped", "::ffff:127.0.0.1"}),
                         CaseName<LoopbackCase>);

// ---- The requests on the wire, as a fake peer sees them ----

struct WireCase {
  const char* name;
  const char* address;
  Family family;  // the family the requests must arrive over
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const WireCase& c, std::ostream* out) { *out << c.name; }

class WireFormat : public testing::TestWithParam<WireCase> {};

// Checks every byte of the requests of one run against the echo request layout.
void ExpectWellFormedRequests(const std::vector<Request>& requests, Family family) {
  const std::uint8_t echo_request = family == Family::kIpv4 ? 8 : 128;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const std::vector<std::uint8_t>& message = requests[i].message;
    ASSERT_EQ(message.size(), kRequestSize);
    EXPECT_EQ(message[0], echo_request);
    EXPECT_EQ(message[1], 0);
    // Over IPv6 the kernel checks the checksum before a raw socket sees the message.
    if (family == Family::kIpv4) {
      EXPECT_EQ(InternetChecksum(message), 0);
    }
    EXPECT_EQ(ReadUint16(message, 4), ReadUint16(requests[0].message, 4)) << "identifier";
    EXPECT_EQ(ReadUint16(message, 6), i) << "sequence number";
    std::int64_t send_time = ReadInt64(message, 8);
    EXPECT_LE(send_time, requests[i].arrival_wall_ns);
    EXPECT_GE(send_time, requests[i].arrival_wall_ns - 20'000'000 -
                             std::chrono::nanoseconds(ExtraLag()).count())
        << "send time not now";
    // RFC 4122: version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
    EXPECT_EQ(message[16 + 6] >> 4, 4) << "UUID version";
    EXPECT_EQ(message[16 + 8] & 0xc0, 0x80) << "UUID variant";
    EXPECT_TRUE(std::equal(message.begin() + 16, message.end(), requests[0].message.begin() + 16))
        << "tracking UUID changed within the run";
    EXPECT_EQ(requests[i].hop_limit, 64) << "TTL or hop limit";
    if (i > 0) {
      auto spacing = requests[i].arrival - requests[i - 1].arrival;
      EXPECT_GE(spacing, milliseconds(900));
      EXPECT_LE(spacing, milliseconds(1200));
    }
  }
}

TEST_P(WireFormat, RequestsCarryTheEchoLayoutOncePerSecond) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  ASSERT_EQ(SilenceKernelEcho(), "");
  auto peer = FakePeer::Start(GetParam().family, Script{});
  ASSERT_TRUE(peer.has_value()) << peer.error();

  ProcessResult result =
      RunProcess(kBinary, {"echoprobe", "-d", GetParam().address, "-c", "3"}, seconds(6));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<Request> requests = (*peer)->Requests();
  ASSERT_EQ(requests.size(), 3u);
  ExpectWellFormedRequests(requests, GetParam().family);
}

INSTANTIATE_TEST_SUITE_P(Addresses, WireFormat,
                         testing::Values(WireCase{"Ipv4", "127.0.0.1", Family::kIpv4},
                                         WireCase{"Ipv6", "::1", Family::kIpv6},
                                         WireCase{"Ipv4MappedGoesOverIpv4", "::ffff:127.0.0.1",
                                                  Family::kIpv4}),
                         CaseName<WireCase>);

// ---- Replies scripted by the fake peer ----

struct ScriptedCase {
  const char* name;
  const char* address;
  Family family;
  Script script;
  int limit;
  std::vector<Figures> rows;  // the figures the delays give, in milliseconds
  bool ends;                  // whether the run ends by itself after its last row
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ScriptedCase& c, std::ostream* out) { *out << c.name; }

class ScriptedPeer : public testing::TestWithParam<ScriptedCase> {};

TEST_P(ScriptedPeer, WritesOneRowPerCountedReply) {
  ECHOPROBE_REQUIRE_ROOT();
  const ScriptedCase& test_case = GetParam();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  ASSERT_EQ(SilenceKernelEcho(), "");
  auto peer = FakePeer::Start(test_case.family, test_case.script);
  ASSERT_TRUE(peer.has_value()) << peer.error();

  RunningProcess probe(
      kBinary, {"echoprobe", "-d", test_case.address, "-c", std::to_string(test_case.limit)});
  ASSERT_TRUE(probe.started());
  EXPECT_EQ(probe.ReadLine(Channel::kOut, seconds(2)), kHeader);
  for (std::size_t i = 0; i < test_case.rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    auto line = probe.ReadLine(Channel::kOut, seconds(3));
    ASSERT_TRUE(line.has_value()) << "no row; stderr so far: " << probe.Pending(Channel::kErr);
    auto row = ParseCsvRow(*line);
    ASSERT_TRUE(row.has_value()) << *line;
    ExpectFigures(row->figures, test_case.rows[i]);
  }
  if (!test_case.ends) {
    // With the limit of requests sent and a reply missing, the run sends nothing more and
    // waits: nothing is written, no request goes out, the process stays.
    const std::size_t sent = static_cast<std::size_t>(test_case.limit);
    probe.Pump(milliseconds(1000 * test_case.limit + 400) - Since(probe.start_time()));
    EXPECT_TRUE(probe.Running());
    EXPECT_EQ((*peer)->Requests().size(), sent);
  }
  ProcessResult result = probe.Wait(test_case.ends ? seconds(2) : milliseconds(0));
  EXPECT_EQ(result.exit_status, test_case.ends ? 0 : -1);
  EXPECT_EQ(result.out, "") << "more rows than replies counted";
  EXPECT_EQ(result.err, "");
}

std::vector<Reply> After(std::initializer_list<int> delays_ms) {
  std::vector<Reply> replies;
  for (int delay : delays_ms) replies.push_back(Reply{milliseconds(delay), Answer::kEcho});
  return replies;
}

// Request 0 first draws a reply with a foreign tracking UUID and one with another identifier,
// both to go unseen, then its echo and a duplicate of it, to be counted once.
Script ForeignAndDuplicateReplies() {
  return Script{.by_sequence = {{0,
                                 {Reply{milliseconds(0), Answer::kForeignUuid},
                                  Reply{milliseconds(10), Answer::kOtherIdentifier},
                                  Reply{milliseconds(100)}, Reply{milliseconds(150)}}},
                                {1, After({200})}}};
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptedPeer,
    testing::Values(
        // Request 0 is answered after request 1 went out: counted, with that one still open.
        ScriptedCase{"LateReplyCountsWithNewerRequestOpen",
                     "127.0.0.1",
                     Family::kIpv4,
                     Script{.by_sequence = {{0, After({1200})}, {1, After({300})}}},
                     2,
                     {{1, 50, 1200, 1200, 1200, 0}, {2, 0, 300, 1200, 750, 450}},
                     true},
        ScriptedCase{"IgnoresForeignRepliesAndCountsDuplicatesOnce",
                     "127.0.0.1",
                     Family::kIpv4,
                     ForeignAndDuplicateReplies(),
                     2,
                     {{1, 0, 100, 100, 100, 0}, {2, 0, 200, 200, 150, 50}},
                     true},
        ScriptedCase{"Ipv6IgnoresForeignRepliesAndCountsDuplicatesOnce",
                     "::1",
                     Family::kIpv6,
                     ForeignAndDuplicateReplies(),
                     2,
                     {{1, 0, 100, 100, 100, 0}, {2, 0, 200, 200, 150, 50}},
                     true},
        // A copy damaged on the link comes first and is not counted; the good one after it is.
        ScriptedCase{
            "IgnoresADamagedReplyAndCountsTheGoodOne",
            "127.0.0.1",
            Family::kIpv4,
            Script{.by_sequence =
                       {{0, {Reply{milliseconds(0), Answer::kDamaged}, Reply{milliseconds(100)}}},
                        {1, {Reply{milliseconds(0), Answer::kDamaged}, Reply{milliseconds(200)}}}}},
            2,
            {{1, 0, 100, 100, 100, 0}, {2, 0, 200, 200, 150, 50}},
            true},
        ScriptedCase{"DroppedRequestShowsAsLoss",
                     "127.0.0.1",
                     Family::kIpv4,
                     Script{.by_sequence = {{1, {}}}},
                     3,
                     {{1, 0, 0, 0, 0, 0}, {2, 33, 0, 0, 0, 0}},
                     false}),
    CaseName<ScriptedCase>);

// ---- A stalled process ----

TEST(Stall, SendsOneRequestForTheMissedTicksAndKeepsTheSchedule) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  ASSERT_EQ(SilenceKernelEcho(), "");
  auto peer = FakePeer::Start(Family::kIpv4, Script{});
  ASSERT_TRUE(peer.has_value()) << peer.error();
  RunningProcess probe(kBinary, {"echoprobe", "-d", "127.0.0.1", "-c", "4"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE((*peer)->WaitForRequests(2, seconds(3)));
  const steady_clock::time_point first = (*peer)->Requests()[0].arrival;

  // Stopped from 1.5 s to 3.7 s, the process misses the ticks at 2 s and 3 s.
  std::this_thread::sleep_until(first + milliseconds(1500));
  ASSERT_EQ(kill(probe.pid(), SIGSTOP), 0);
  ASSERT_TRUE(probe.AwaitStopped(milliseconds(400))) << "not stopped before 2 s";
  std::this_thread::sleep_until(first + milliseconds(3700));
  EXPECT_EQ((*peer)->Requests().size(), 2u);
  ASSERT_EQ(kill(probe.pid(), SIGCONT), 0);

  // The probe is done some 0.3 s after the continue; the bound only ends one that hangs.
  ProcessResult result = probe.Wait(seconds(10));
  EXPECT_FALSE(result.timed_out) << result.activity;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 5) << result.out;
  std::vector<Request> requests = (*peer)->Requests();
  ASSERT_EQ(requests.size(), 4u);
  // One request at once for both missed ticks, not a burst of two...
  const milliseconds lag = ExtraLag();
  EXPECT_GE(requests[2].arrival - first, milliseconds(3700) - lag);
  EXPECT_LE(requests[2].arrival - first, milliseconds(3900) + lag);
  // ...and the next on the original one-second grid, not one period after the resume.
  EXPECT_GE(requests[3].arrival - first, milliseconds(3900) - lag);
  EXPECT_LE(requests[3].arrival - first, milliseconds(4150) + lag);
}

TEST(Stall, CountsTheReplyThatCameDuringAStopBeforeTheOverdueRequest) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  ASSERT_EQ(SilenceKernelEcho(), "");
  auto peer = FakePeer::Start(Family::kIpv4,
                              Script{.by_sequence = {}, .otherwise = {Reply{milliseconds(500)}}});
  ASSERT_TRUE(peer.has_value()) << peer.error();
  RunningProcess probe(kBinary, {"echoprobe", "-d", "127.0.0.1", "-c", "3"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE((*peer)->WaitForRequests(2, seconds(3)));
  const steady_clock::time_point first = (*peer)->Requests()[0].arrival;

  // Stopped from 1.1 s to 4.1 s: the reply to the second request comes at 1.5 s, while the
  // process is stopped, before the third request, which goes out after the continue.
  std::this_thread::sleep_until(first + milliseconds(1100));
  ASSERT_EQ(kill(probe.pid(), SIGSTOP), 0);
  ASSERT_TRUE(probe.AwaitStopped(milliseconds(300))) << "not stopped before 1.5 s";
  // A stop that took effect after the reply would let the probe take it while running.
  probe.Pump(milliseconds(5));
  const std::string& before_stop = probe.Pending(Channel::kOut);
  ASSERT_EQ(std::count(before_stop.begin(), before_stop.end(), '\n'), 2) << before_stop;
  std::this_thread::sleep_until(first + milliseconds(4100));
  ASSERT_EQ(kill(probe.pid(), SIGCONT), 0);

  // The probe is done some 0.5 s after the continue; the bound only ends one that hangs.
  ProcessResult result = probe.Wait(seconds(10));
  EXPECT_FALSE(result.timed_out) << result.activity;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines;
  for (std::size_t begin = 0, end; (end = result.out.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    lines.push_back(result.out.substr(begin, end - begin));
  }
  ASSERT_EQ(lines.size(), 4u) << result.out;
  const auto second = ParseCsvRow(lines[2]);
  ASSERT_TRUE(second.has_value()) << lines[2];
  // Two requests out and both answered, as on the wire; the round trip is the kernel's.
  ExpectFigures(second->figures, {2, 0, 500, 500, 500, 0});
  ASSERT_EQ((*peer)->Requests().size(), 3u);
}

// ---- Without the privilege to open raw sockets ----

struct UnprivilegedCase {
  const char* address;
  const char* format;
  const char* out;
  const char* err;
};

TEST(Unprivileged, EndsWithTheSocketErrorBeforeAnyRequest) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  constexpr uid_t kNobody = 65534;
  const std::string header = std::string(kHeader) + "\n";
  const UnprivilegedCase cases[] = {
      {"127.0.0.1", "csv", header.c_str(), "listen ip4:icmp : socket: operation not permitted\n"},
      {"127.0.0.1", "json", "", "listen ip4:icmp : socket: operation not permitted\n"},
      {"::1", "csv", header.c_str(), "listen ip6:ipv6-icmp : socket: operation not permitted\n"},
      {"::1", "json", "", "listen ip6:ipv6-icmp : socket: operation not permitted\n"},
  };
  BinaryCopy binary({kBinary});
  ASSERT_NE(binary.path(), "") << "cannot copy " << kBinary;
  for (const UnprivilegedCase& test_case : cases) {
    SCOPED_TRACE(std::string(test_case.address) + " " + test_case.format);
    ProcessResult result = RunProcessAs(
        kNobody, kNobody, binary.path(),
        {"echoprobe", "-d", test_case.address, "-o", test_case.format, "-c", "1"}, seconds(5));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, test_case.out);
    EXPECT_EQ(result.err, test_case.err);
  }
}

// ---- A request that the kernel refuses after the first ----

// A log line: local date and time, the level word, the message.
constexpr std::string_view kLogShape = "####/##/## ##:##:## FATAL: sending packet: ";
constexpr const char* kRefusingRoute = "unreachable 198.18.0.2/32";

TEST(RefusedSend, LogsTheFailureAndResendsTheSameSequenceNumber) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  LinkedNamespace far_side;
  ASSERT_EQ(far_side.Create("198.18.0.1/24", "198.18.0.2/24"), "");
  // The far side's kernel answers; the peer only records what arrives there.
  auto peer =
      FakePeer::Start(Family::kIpv4, Script{.by_sequence = {}, .otherwise = {}}, far_side.path());
  ASSERT_TRUE(peer.has_value()) << peer.error();

  // The probe's zone, 5:30 east of UTC, is read from its file before the confinement; the log line
  // under the confinement must still carry its time.
  const char* old_zone = getenv("TZ");
  const std::string saved_zone = old_zone == nullptr ? "" : old_zone;
  setenv("TZ", "Asia/Kolkata", 1);
  RunningProcess probe(kBinary, {"echoprobe", "-d", "198.18.0.2", "-c", "2"});
  if (old_zone == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved_zone.c_str(), 1);
  }
  ASSERT_TRUE(probe.started());
  EXPECT_EQ(probe.ReadLine(Channel::kOut, seconds(2)), kHeader);
  auto first = probe.ReadLine(Channel::kOut, seconds(2));
  ASSERT_TRUE(first.has_value()) << "no first row; stderr: " << probe.Pending(Channel::kErr);

  // From now on the kernel refuses to route to the far side, until the log line shows.
  ASSERT_EQ(RunCommand(std::string("ip route add ") + kRefusingRoute), "");
  const auto before = std::chrono::system_clock::now();
  auto log = probe.ReadLine(Channel::kErr, seconds(2));
  const auto after = std::chrono::system_clock::now();
  std::string restore = RunCommand(std::string("ip route del ") + kRefusingRoute);
  ASSERT_EQ(restore, "");
  ASSERT_TRUE(log.has_value()) << "no log line for the refused request";
  EXPECT_TRUE(MatchesShape(log->substr(0, kLogShape.size()), kLogShape)) << *log;
  EXPECT_GT(log->size(), kLogShape.size()) << "no error text: " << *log;
  // "YYYY/MM/DD HH:MM:SS" in that zone, of a second between the two readings of the clock.
  const auto stamp = [](std::chrono::system_clock::time_point when) {
    const std::time_t local = std::chrono::system_clock::to_time_t(when) + 330 * 60;
    std::tm fields{};
    gmtime_r(&local, &fields);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y/%m/%d %H:%M:%S", &fields);
    return std::string(text.data());
  };
  const std::string logged = log->substr(0, 19);
  EXPECT_TRUE(logged >= stamp(before) && logged <= stamp(after))
      << *log << " is not between " << stamp(before) << " and " << stamp(after);

  auto second = probe.ReadLine(Channel::kOut, seconds(3));
  ASSERT_TRUE(second.has_value());
  auto row = ParseCsvRow(*second);
  ASSERT_TRUE(row.has_value()) << *second;
  // The refused request was not counted as sent: two sent, two answered.
  EXPECT_EQ(row->figures.n, 2);
  EXPECT_EQ(row->figures.loss_pct, 0);
  ProcessResult result = probe.Wait(seconds(2));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  // The far side's kernel may answer before the peer's thread has recorded the request.
  EXPECT_TRUE((*peer)->WaitForRequests(2, milliseconds(1000)));
  std::vector<Request> requests = (*peer)->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ReadUint16(requests[0].message, 6), 0);
  EXPECT_EQ(ReadUint16(requests[1].message, 6), 1) << "the refused number was skipped";
  // The same number went out again at the next tick, two periods after the first request.
  auto gap = requests[1].arrival - requests[0].arrival;
  EXPECT_GE(gap, milliseconds(1800));
  EXPECT_LE(gap, milliseconds(2300));
}

}  // namespace
}  // namespace echoprobe::e2e
