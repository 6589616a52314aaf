// The exporter as a whole: its errors, its prober's lives, and what it measures over loopback.
// Only loopback addresses are probed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/run.h"
#include "exporter_harness.h"
#include "testing/binary_copy.h"
#include "testing/privileged_tests.h"

namespace {

// The build passes this path in as a macro. It is what `Exporter` runs by default and what the two
// tests that switch user copy first.
constexpr const char* kExporter = ECHOPROBE_EXPORTER_BINARY;
// The ordinary user the privilege tests run the exporter as.
constexpr uid_t kNobody = 65534;

using echoprobe::testing::FreePort;
using echoprobe::testing::Listen;
using echoprobe::testing::Scrape;
using echoprobe::testing::TempDir;
using echoprobe::testing::Value;
using echoprobe::testing::WaitFor;

// The built exporter, or the copy at `path`, run as `uid` unless that is 0.
class Exporter : public echoprobe::testing::Exporter {
 public:
  // The base class forks and runs the lambda in the child just before the exec, so the test
  // process keeps its own user. If any step of the switch fails, the child ends with status 125
  // and never runs the exporter under the wrong user.
  explicit Exporter(const std::vector<std::string>& arguments, uid_t uid = 0,
                    const std::string& path = kExporter)
      : echoprobe::testing::Exporter(path, arguments, [uid] {
          // The order matters: once setuid has given up root, setgroups and setgid would be
          // refused. The same number serves as user and group ID, and for 0 the short circuit
          // leaves the child's IDs untouched.
          return uid == 0 || (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0);
        }) {}
};

// A process as /proc/PID/stat gives it.
struct Process {
  pid_t pid = -1;
  // The kernel keeps at most 15 characters of a comm. "echoprobe-keep" has 14, so it can be
  // compared whole.
  std::string name;  // its comm, which the exporter's processes set
  pid_t parent = -1;
};

// Walks /proc once. The result is no atomic snapshot: processes may start or end during the walk,
// so callers that need a settled state have to poll.
std::vector<Process> AllProcesses() {
  std::vector<Process> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only entries made of digits alone are processes; others, such as "self" or "meminfo", are
    // passed over. This also guarantees that the stoi below gets a number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read. It is then left out rather than treated
    // as an error.
    if (!std::getline(stat, line)) continue;
    // The comm stands in parentheses and may itself hold spaces or parentheses, so it runs from
    // the first '(' to the last ')'. From "12 (a) b) S 1" this takes "a) b", where splitting at
    // spaces would shift the later fields.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Process process;
    process.pid = std::stoi(name);
    process.name = line.substr(open + 1, close - open - 1);
    // Skips the ')' and the space after it, so the first word is the state and the second the
    // parent. "12 (echoprober) S 7 ..." gives state S and parent 7.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> process.parent;
    found.push_back(process);
  }
  return found;
}

// The children of `parent` called `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const Process& process : AllProcesses()) {
    // Matching the parent as well as the name keeps out the processes of another exporter on the
    // same machine. A zombie still has its stat line, so it counts as a child until it is reaped.
    if (process.parent == parent && process.name == name) found.push_back(process.pid);
  }
  return found;
}

// The exporter's keeper and the keeper's prober; -1 for one not there.
pid_t KeeperOf(pid_t exporter) {
  const auto keepers = ChildrenNamed(exporter, "echoprobe-keep");
  // More than one match also gives -1, so a caller never gets an arbitrary one of several.
  return keepers.size() == 1 ? keepers[0] : -1;
}
// May be called with the result of `KeeperOf` unchecked: a `keeper` of -1 is no process's parent,
// so the answer is -1 again. A positive result therefore shows that both processes were found.
pid_t ProberOf(pid_t keeper) {
  const auto probers = ChildrenNamed(keeper, "echoprober");
  return probers.size() == 1 ? probers[0] : -1;
}

// Whether `pid` runs (a zombie, which a reaper may not have reaped yet, does not).
bool Alive(pid_t pid) {
  // An ended and reaped process has no stat file, so the read fails and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  // The state letter comes two characters after the last ')'. The length is checked first, so that
  // a line cut short counts as not running instead of being read past its end.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The capabilities permitted to process `pid` (CapPrm of its status), or ~0 when unknown.
std::uint64_t PermittedCapabilities(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is hexadecimal without a prefix, and stoull skips the tab before it.
    // "CapPrm:\t0000000000002000" gives 0x2000, which is bit 13 alone, CAP_NET_RAW.
    if (line.starts_with("CapPrm:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  // All bits set, not 0, so that a process whose status cannot be read fails a check for no
  // capabilities instead of passing it.
  return ~std::uint64_t{0};
}

// Why this process cannot probe loopback with the exporter, or "" when it can.
std::string MissingProbePrivilege() {
  const std::string missing = echoprobe::MissingCapabilities({{CAP_NET_RAW, "CAP_NET_RAW"}});
  // The returned text becomes the skip message of the test, so it names the capabilities that are
  // lacking and what needs them.
  return missing.empty() ? "" : "needs root with " + missing + ": the prober opens raw sockets";
}

// Whether the ID map at `path` (/proc/self/uid_map, say: lines of "inside outside count") gives
// `id` an ID outside this user namespace.
bool MapsId(const char* path, unsigned id) {
  // A file that cannot be opened gives no ranges, and so the answer false.
  std::ifstream map(path);
  // Each range is compared by subtraction, because `inside + count` could overflow an unsigned.
  // `id >= inside` has to come first, or the difference would wrap around. With the map "0 1000
  // 1", 65534 - 0 < 1 is false; with "0 0 4294967295" it is true.
  for (unsigned inside = 0, outside = 0, count = 0; map >> inside >> outside >> count;)
    if (id >= inside && id - inside < count) return true;
  return false;
}

// Why this process cannot run the exporter as user kNobody, or "" when it can.
std::string MissingUserSwitch() {
  if (geteuid() != 0) return "needs root: runs the exporter as user 65534 (run the tests as root)";
  // These are the two that the child's switch needs: CAP_SETGID for setgroups and setgid,
  // CAP_SETUID for setuid. Checking here turns a child that would end with status 125 into a
  // skipped test.
  const std::string missing =
      echoprobe::MissingCapabilities({{CAP_SETUID, "CAP_SETUID"}, {CAP_SETGID, "CAP_SETGID"}});
  if (!missing.empty()) return "needs root with " + missing + ": runs the exporter as user 65534";
  // A container of one mapped ID (a user namespace of root alone) has no user 65534.
  if (!MapsId("/proc/self/uid_map", kNobody) || !MapsId("/proc/self/gid_map", kNobody))
    return "user and group 65534 have no ID in this user namespace: runs the exporter as them";
  return "";
}

// Each start has to fail by itself: `Wait` has no time limit, so an exporter that began to serve
// would hold the test here.
TEST(Exporter, RefusesBadStartsWithAClearError) {
  TempDir dir;
  const std::string good = dir.Write("good", "127.0.0.1\n");
  // The comment line counts too, so the line with two targets is the third, as the ":3:" in the
  // expected error says.
  const std::string bad = dir.Write("bad", "# list\n127.0.0.1\n127.0.0.2 127.0.0.3\n");
  const int busy_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, and getsockname below tells which.
  // The socket stays open and listening until all cases are done, which keeps the address in use.
  ASSERT_EQ(bind(busy_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  listen(busy_fd, 1);
  socklen_t size = sizeof address;
  getsockname(busy_fd, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  struct Case {
    std::vector<std::string> arguments;
    std::string log;
  };
  const Case cases[] = {
      {{"--targets-file", dir.path() + "/none"},
       "reading targets file " + dir.path() + "/none: no such file or directory"},
      {{"--targets-file", bad}, bad + ":3: more than one target on a line"},
      {{}, std::string(echoprobe::exporter::kNoTargets)},
      {{"--listen", busy, "--targets-file", good},
       "listening on " + busy + ": address already in use"},
      {{"--listen", "localhost:80", "127.0.0.1"},
       "listening on localhost:80: not an IP address: localhost"},
      {{"--listen", "9374", "127.0.0.1"}, "--listen: want ADDRESS:PORT, got \"9374\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    Exporter exporter(c.arguments);
    const auto [status, log] = exporter.Wait();
    EXPECT_EQ(status, 2);
    // The whole log is compared, so one further line of output would fail the case as well.
    EXPECT_EQ(log, "echoprobe-exporter: " + c.log + "\n");
  }
  close(busy_fd);
}

// Takes one exporter through three states of its file: no targets, one target, none again. The
// process stays the same throughout, so each change has to come from the signal.
TEST(Exporter, ServesWithAnEmptyTargetsFileAndTakesAndDropsTargetsAtSighup) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  TempDir dir;
  const std::string targets = dir.Write("targets", "# none yet\n");
  const int port = FreePort();
  Exporter exporter({"--listen", Listen(port), "--targets-file", targets});
  // `Value` looks for this exact text, so the labels must stand in the order in which the exporter
  // writes them.
  const std::string replies = "echoprobe_replies_total{ip=\"127.0.0.1\",target=\"127.0.0.1\"}";
  std::string metrics;
  // The build information shows that the server answers although it has no target. `metrics` keeps
  // that last scrape for the check after it.
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        return metrics.find("echoprobe_exporter_build_info") != std::string::npos;
      },
      std::chrono::seconds(5)));
  // The brace limits the search to series with labels, so a help or type comment for the same
  // metric would not match.
  EXPECT_EQ(metrics.find("echoprobe_up{"), std::string::npos) << metrics;
  dir.Write("targets", "127.0.0.1\n");
  kill(exporter.pid(), SIGHUP);
  // An empty optional compares as less than any number, so a failed scrape or a series not there
  // yet just means another try.
  ASSERT_TRUE(WaitFor([&] { return Value(Scrape(port), replies) >= 1; }, std::chrono::seconds(5)));
  // Emptied again, the file is taken at its word: no target is left, and the reload counts.
  dir.Write("targets", "");
  kill(exporter.pid(), SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return !Value(Scrape(port), replies); }, std::chrono::seconds(5)));
  EXPECT_EQ(Value(Scrape(port), "echoprobe_exporter_config_last_reload_successful"), 1);
  kill(exporter.pid(), SIGTERM);
  const auto [status, log] = exporter.Wait();
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("level=warn msg=\"no targets in " + targets +
                     ": serving none until it lists some\"\n"),
            std::string::npos)
      << log;
}

// Waits until both address families have three replies, then checks the figures in that same
// scrape, so that they belong together.
TEST(Exporter, MeasuresLoopbackAtTheTimeStampsResolution) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  const int port = FreePort();
  // --probe, which units of older versions pass, is taken and ignored.
  Exporter exporter(
      {"--probe", "/nowhere/echoprobe", "--listen", Listen(port), "127.0.0.1", "::1"});
  std::string metrics;
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        return Value(metrics, "echoprobe_replies_total{ip=\"127.0.0.1\",target=\"127.0.0.1\"}") >=
                   3 &&
               Value(metrics, "echoprobe_replies_total{ip=\"::1\",target=\"::1\"}") >= 3;
      },
      std::chrono::seconds(6)))
      << metrics;
  for (const std::string target : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(target);
    // The closing brace is left off so that a further label can follow: for "::1" this is
    // {ip="::1",target="::1" and the bucket adds ,le="0.001"} to it.
    std::string labels = "{ip=\"";
    labels += target;
    labels += "\",target=\"";
    labels += target;
    labels += '"';
    const auto count = Value(metrics, "echoprobe_rtt_seconds_count" + labels + "}");
    EXPECT_GT(Value(metrics, "echoprobe_rtt_seconds_sum" + labels + "}").value_or(0), 0);
    // Histogram buckets are cumulative, so a bucket equal to the count means that every round trip
    // took at most 1 ms. The sum above 0 rules out times that were all recorded as zero.
    EXPECT_EQ(Value(metrics, "echoprobe_rtt_seconds_bucket" + labels + ",le=\"0.001\"}"), count);
    EXPECT_EQ(Value(metrics, "echoprobe_up" + labels + "}"), 1);
    EXPECT_EQ(Value(metrics, "echoprobe_duplicates_total" + labels + "}"), 0);
    EXPECT_EQ(Value(metrics, "echoprobe_late_replies_total" + labels + "}"), 0);
    // Every request but the one perhaps still on its way was answered.
    const double requests = Value(metrics, "echoprobe_requests_total" + labels + "}").value_or(0);
    const double replies = Value(metrics, "echoprobe_replies_total" + labels + "}").value_or(0);
    EXPECT_LE(replies, requests);
    // With 4 requests counted, 3 or 4 replies pass and 2 fail.
    EXPECT_GE(replies, requests - 1);
  }
  kill(exporter.pid(), SIGTERM);
  const auto [status, log] = exporter.Wait();
  EXPECT_EQ(status, 0);
  EXPECT_NE(log.find("level=info msg=\"--probe is ignored: the exporter probes by itself\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=info msg=\"listening on " + Listen(port) + " for 2 targets\"\n"),
            std::string::npos)
      << log;
}

// Gives three groups different settings in one exporter and checks that each target follows its
// own, including one group whose settings cannot work.
TEST(Exporter, ProbesWithTheSettingsOfEachGroup) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  TempDir dir;
  // The first group sets interval, size and source, the second only a larger size. The third pairs
  // an IPv4 target with an IPv6 source, to get an error that must stay with that target.
  const std::string targets =
      dir.Write("targets.yml",
                "- targets: [\"127.0.0.1\"]\n"
                "  labels: {__interval__: 250ms, __payload_size__: \"1400\",\n"
                "           __source__: 127.0.0.5, site: lab}\n"
                "- targets: [\"::1\"]\n"
                "  labels: {__payload_size__: \"3000\"}\n"
                "- targets: [\"127.0.0.2\"]\n"
                "  labels: {__source__: \"::1\"}\n");
  const int port = FreePort();
  Exporter exporter({"--listen", Listen(port), "--targets-file", targets});
  // The `site` label is carried into the series, while the labels with double underscores act as
  // settings and do not appear there.
  const std::string fast = "{ip=\"127.0.0.1\",site=\"lab\",target=\"127.0.0.1\"}";
  const std::string large = "{ip=\"::1\",target=\"::1\"}";
  std::string metrics;
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        // The time limit proves the interval: at 250 ms the eighth request goes out after 7 x 0.25
        // = 1.75 s, but at one a second it would take 7 s, past the 5 s allowed.
        return Value(metrics, "echoprobe_replies_total" + fast) >= 8 &&
               Value(metrics, "echoprobe_replies_total" + large) >= 1;
      },
      std::chrono::seconds(5)))
      << metrics;
  // Four requests a second; the long replies are counted, whole.
  EXPECT_LE(Value(metrics, "echoprobe_requests_total" + large), 5);
  EXPECT_EQ(Value(metrics, "echoprobe_errors_total" + fast), 0);
  EXPECT_NE(metrics.find("echoprobe_last_error_info{error=\"source ::1 is not an address of the "
                         "family of 127.0.0.2\",ip=\"127.0.0.2\",target=\"127.0.0.2\"} 1"),
            std::string::npos)
      << metrics;
  // The faulty group is still exported, as down, while the other two are measured.
  EXPECT_EQ(Value(metrics, "echoprobe_up{ip=\"127.0.0.2\",target=\"127.0.0.2\"}"), 0);
}

TEST(Exporter, FollowsANameToItsNewAddressAndCarriesItsCountsOn) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  if (const std::string missing = echoprobe::MissingMountPrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  // The name is looked up in a hosts file of the test's own, and no name server but one on
  // loopback, where none answers, could ever be asked.
  ASSERT_EQ(echoprobe::EnterPrivateMountNamespace(), "");
  TempDir dir;
  const std::string hosts = dir.Write("hosts", "127.0.0.7 echoprobe-target.test\n");
  const std::string resolv = dir.Write("resolv.conf", "nameserver 127.0.0.1\n");
  // The mounts have to be in place before the exporter starts, since it inherits this mount
  // namespace at the fork. Being private, the namespace leaves the machine's own /etc/hosts as it
  // is.
  ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  // Without a resolv.conf the C library asks loopback alone already.
  if (access("/etc/resolv.conf", F_OK) == 0) {
    ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
  }
  const int port = FreePort();
  Exporter exporter({"--listen", Listen(port), "echoprobe-target.test"});
  // Nothing, rather than 0, when the series is absent; the checks below use this to tell an
  // address that is gone from one without requests.
  const auto requests = [&](const std::string& ip) {
    return Value(Scrape(port),
                 "echoprobe_requests_total{ip=\"" + ip + "\",target=\"echoprobe-target.test\"}");
  };
  ASSERT_TRUE(WaitFor([&] { return requests("127.0.0.7") >= 2; }, std::chrono::seconds(5)));
  // `Write` truncates the file in place. The bind mount refers to that very file, so the new text
  // shows at /etc/hosts; a new file renamed over the old one would not.
  dir.Write("hosts", "127.0.0.8 echoprobe-target.test\n");
  // Read before the signal, because the series of the old address disappears with the change.
  const double before = requests("127.0.0.7").value_or(0);
  kill(exporter.pid(), SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return requests("127.0.0.8").has_value(); }, std::chrono::seconds(5)));
  // The short limit shows that the count was carried over: `before` is at least 2, which a counter
  // starting from zero at one request a second would not reach in half a second.
  EXPECT_TRUE(
      WaitFor([&] { return requests("127.0.0.8") >= before; }, std::chrono::milliseconds(500)))
      << before;
  EXPECT_FALSE(requests("127.0.0.7").has_value());
}

TEST(Exporter, CountsAProberThatEndsAndStartsItAgainWithTheCountsGoingOn) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  const int port = FreePort();
  Exporter exporter({"--listen", Listen(port), "127.0.0.1"});
  const std::string replies = "echoprobe_replies_total{ip=\"127.0.0.1\",target=\"127.0.0.1\"}";
  ASSERT_TRUE(WaitFor([&] { return Value(Scrape(port), replies) >= 2; }, std::chrono::seconds(5)));
  const pid_t keeper = KeeperOf(exporter.pid());
  const pid_t prober = ProberOf(keeper);
  // Also protects the kill below: a `prober` of -1 would send SIGKILL to every process that the
  // test may signal.
  ASSERT_GT(prober, 0);
  const double before = Value(Scrape(port), replies).value_or(0);
  kill(prober, SIGKILL);
  std::string metrics;
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        // Both conditions have to hold in one scrape. With `before` at 2, the same series must
        // reach 4 after exactly one restart.
        return Value(metrics, "echoprobe_restarts_total") == 1 &&
               Value(metrics, replies) >= before + 2;
      },
      std::chrono::seconds(6)))
      << metrics;
  // Looked up under the same `keeper`, since the keeper outlives its prober and is the parent of
  // the next one.
  EXPECT_NE(ProberOf(keeper), prober);
  kill(exporter.pid(), SIGTERM);
  const auto [status, log] = exporter.Wait();
  EXPECT_EQ(status, 0);
  EXPECT_NE(log.find("level=warn msg=\"the prober ended by signal 9\"\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("level=info msg=\"starting the prober again in 1 s\"\n"), std::string::npos)
      << log;
}

TEST(Exporter, ReloadsItsTargetsAtSighupKeepingTheSessionsThatStayAndTheCountsOfThoseThatReturn) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  TempDir dir;
  const std::string targets = dir.Write("targets", "127.0.0.1\n127.0.0.2\n");
  const int port = FreePort();
  Exporter exporter({"--listen", Listen(port), "--targets-file", targets});
  const auto requests = [&](const std::string& target) {
    return Value(Scrape(port),
                 "echoprobe_requests_total{ip=\"" + target + "\",target=\"" + target + "\"}");
  };
  // Both targets need counts above zero first, or keeping them and losing them would look alike
  // later.
  ASSERT_TRUE(WaitFor([&] { return requests("127.0.0.1") >= 2 && requests("127.0.0.2") >= 2; },
                      std::chrono::seconds(5)));
  const pid_t prober = ProberOf(KeeperOf(exporter.pid()));
  // One reload drops a target, keeps one and adds one, so the three outcomes are checked against
  // each other.
  dir.Write("targets", "127.0.0.2\n127.0.0.3\n");
  const double before = requests("127.0.0.2").value_or(0);
  // Has to be read while the series still exists; it is the mark that the target must reach when
  // it comes back.
  const double removed = requests("127.0.0.1").value_or(0);
  kill(exporter.pid(), SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return requests("127.0.0.3") >= 1 && !requests("127.0.0.1"); },
                      std::chrono::seconds(5)));
  // The target that stayed kept its session, in the same prober.
  EXPECT_GE(requests("127.0.0.2"), before);
  EXPECT_EQ(ProberOf(KeeperOf(exporter.pid())), prober);
  EXPECT_EQ(Value(Scrape(port), "echoprobe_restarts_total"), 0);
  // A target that comes back takes its counts on.
  dir.Write("targets", "127.0.0.1\n127.0.0.2\n127.0.0.3\n");
  kill(exporter.pid(), SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return requests("127.0.0.1").has_value(); }, std::chrono::seconds(5)));
  // At once, not after as many seconds as it had requests (a scrape may fall between the
  // series' start and the counts it takes on).
  EXPECT_TRUE(
      WaitFor([&] { return requests("127.0.0.1") >= removed; }, std::chrono::milliseconds(500)))
      << removed;
  const auto stop = std::chrono::steady_clock::now();
  kill(exporter.pid(), SIGTERM);
  const auto [status, log] = exporter.Wait();
  // `Wait` itself has no limit, so the time is measured around it.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(5));
  EXPECT_EQ(status, 0) << log;
  // The prober is the keeper's child, not the exporter's, so the exporter's end does not prove
  // that it has ended too. It gets a second to go.
  EXPECT_TRUE(WaitFor([&] { return !Alive(prober); }, std::chrono::seconds(1)));
}

TEST(Exporter, ReadsItsProberWhileScrapersHangOnEveryServerThread) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  const int port = FreePort();
  Exporter exporter({"--listen", Listen(port), "127.0.0.1"});
  const std::string series = "echoprobe_replies_total{ip=\"127.0.0.1\",target=\"127.0.0.1\"}";
  ASSERT_TRUE(WaitFor([&] { return Value(Scrape(port), series) >= 1; }, std::chrono::seconds(5)));
  const double before = Value(Scrape(port), series).value_or(0);
  // Scrapers that send half a request and wait hold the HTTP server's threads.
  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The request line is left without its end, so the server goes on waiting for the rest.
    ASSERT_EQ(write(fd, "GET /metr", 9), 9);
    stuck.push_back(fd);
  }
  // Long enough for about three more replies at one a second; the check below asks for two and so
  // leaves one to spare.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Frees the server's threads, without which the scrapes below might get no answer.
  for (const int fd : stuck) close(fd);
  // The records written meanwhile were read and counted, not left in the socket.
  EXPECT_TRUE(WaitFor([&] { return Value(Scrape(port), series) >= before + 2; },
                      std::chrono::milliseconds(500)));
}

TEST(Exporter, EndsAndStopsItsProberWhenItsKeeperIsKilled) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  const int port = FreePort();
  Exporter exporter({"--listen", Listen(port), "127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(WaitFor(
      [&] {
        return Value(Scrape(port), "echoprobe_up{ip=\"127.0.0.2\",target=\"127.0.0.2\"}") == 1;
      },
      std::chrono::seconds(5)));
  const pid_t keeper = KeeperOf(exporter.pid());
  // Both IDs are taken before the kill: once its keeper is dead the prober gets another parent,
  // and `ProberOf` could no longer find it.
  const pid_t prober = ProberOf(keeper);
  ASSERT_GT(prober, 0);
  kill(keeper, SIGKILL);
  // No signal is sent to the exporter itself. It has to notice the loss and end on its own, with
  // the status of a failed start.
  const auto [status, log] = exporter.Wait();
  EXPECT_EQ(status, 2);
  EXPECT_NE(
      log.find("echoprobe-exporter: the keeper of the prober ended; the prober was stopped\n"),
      std::string::npos)
      << log;
  EXPECT_TRUE(WaitFor([&] { return !Alive(prober); }, std::chrono::seconds(1)));
}

TEST(Exporter, KeepsTheErrorOfAProberNotAllowedItsSocket) {
  if (const std::string missing = MissingUserSwitch(); !missing.empty()) GTEST_SKIP() << missing;
  // A copy that the ordinary user may run, wherever the build tree is.
  const echoprobe::BinaryCopy copy({kExporter});
  ASSERT_NE(copy.path(0), "") << "cannot copy " << kExporter;
  const int port = FreePort();
  // Without root the prober cannot open its raw socket. The exporter is expected to go on serving
  // and to show the reason in its metrics instead of ending.
  Exporter exporter({"--listen", Listen(port), "127.0.0.1"}, kNobody, copy.path(0));
  const std::string want =
      "echoprobe_last_error_info{error=\"listen ip4:icmp : socket: operation not permitted\","
      "ip=\"127.0.0.1\",target=\"127.0.0.1\"} 1";
  std::string metrics;
  EXPECT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        return metrics.find(want) != std::string::npos;
      },
      std::chrono::seconds(5)))
      << metrics;
  EXPECT_EQ(Value(Scrape(port), "echoprobe_up{ip=\"127.0.0.1\",target=\"127.0.0.1\"}"), 0);
}

TEST(Exporter, HoldsNoCapabilityOnceTheSocketsAreOpenAndNothingOutlivesASigkill) {
  if (const std::string missing = MissingUserSwitch(); !missing.empty()) GTEST_SKIP() << missing;
  // Two needs come together here: CAP_SETFCAP to let setcap mark the file, and CAP_NET_RAW as the
  // capability that is handed on.
  if (const std::string missing = echoprobe::MissingCapabilities(
          {{CAP_NET_RAW, "CAP_NET_RAW"}, {CAP_SETFCAP, "CAP_SETFCAP"}});
      !missing.empty())
    GTEST_SKIP() << "needs root with " << missing << ": gives the exporter a file capability";
  // The exporter with a file capability, run by an ordinary user: only its keeper raises it,
  // for the two sockets, and every process gives it up.
  const echoprobe::BinaryCopy copy({kExporter});
  ASSERT_NE(copy.path(0), "") << "cannot copy " << kExporter;
  if (const std::string ignored = copy.IgnoredPrivilege(); !ignored.empty())
    GTEST_SKIP() << ignored;
  // Has to come before the start, since a file capability takes effect at the exec.
  ASSERT_EQ(std::system(("setcap cap_net_raw+ep " + copy.path(0)).c_str()), 0);
  const int port = FreePort();
  Exporter exporter({"--listen", Listen(port), "127.0.0.1", "127.0.0.2", "::1"}, kNobody,
                    copy.path(0));
  std::string metrics;
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        // A reply over each family shows that both sockets are open. Checked earlier, the
        // capabilities might rightly still be there.
        return Value(metrics, "echoprobe_replies_total{ip=\"127.0.0.1\",target=\"127.0.0.1\"}") >=
                   1 &&
               Value(metrics, "echoprobe_replies_total{ip=\"::1\",target=\"::1\"}") >= 1;
      },
      std::chrono::seconds(5)))
      << metrics;
  const pid_t keeper = KeeperOf(exporter.pid());
  const pid_t prober = ProberOf(keeper);
  ASSERT_GT(prober, 0);
  for (const pid_t pid : {exporter.pid(), keeper, prober}) {
    SCOPED_TRACE(pid);
    // The permitted set bounds what a process can raise again, so 0 here means given up for good
    // and not just switched off for now.
    EXPECT_EQ(PermittedCapabilities(pid), 0U);
  }
  // SIGKILL cannot be caught, so the exporter gets no chance to stop the others; they have to end
  // because it is gone.
  kill(exporter.pid(), SIGKILL);
  // Reaps the exporter and clears its ID, so that the destructor does not signal or wait for it
  // again.
  exporter.Wait();
  EXPECT_TRUE(WaitFor([&] { return !Alive(keeper) && !Alive(prober); }, std::chrono::seconds(1)));
}

}  // namespace
