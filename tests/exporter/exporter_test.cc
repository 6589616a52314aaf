// The exporter as a whole: its errors, and its probes' lives, with stand-in probes (shell
// scripts) and, as root, the real probe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/binary_copy.h"
#include "testing/privileged_tests.h"

namespace {

constexpr const char* kExporter = ECHOPROBE_EXPORTER_BINARY;
constexpr const char* kProbe = ECHOPROBE_BINARY;
// The ordinary user the privilege tests run the exporter as.
constexpr uid_t kNobody = 65534;

// A fresh directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/echoprobe-exporter-test-XXXXXX";
    path_ = mkdtemp(pattern.data());
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TCP port that nothing listens on just now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// The body of GET /metrics on the loopback port, or "" when nothing answers.
std::string Scrape(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, got);
  }
  close(fd);
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

// The value of the series `series` (name and labels as the exposition writes them).
std::optional<double> Value(const std::string& metrics, const std::string& series) {
  const auto at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(metrics.c_str() + at + series.size() + 2, nullptr);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// A running exporter (the built one, or the copy at `path`), killed with the object if it
// still runs.
class Exporter {
 public:
  explicit Exporter(const std::vector<std::string>& arguments, uid_t uid = 0,
                    const std::string& path = kExporter) {
    int err[2];
    pipe2(err, O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
        _exit(126);
      std::vector<char*> argv = {const_cast<char*>(path.c_str())};
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(err[1]);
    err_ = err[0];
  }
  ~Exporter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(err_);
  }
  pid_t pid() const { return pid_; }
  // Waits for the end and returns the exit status (-1 for a signal) and what it logged.
  std::pair<int, std::string> Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    std::string log;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(err_, buffer, sizeof buffer)) > 0) log.append(buffer, got);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, log};
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

// The processes started as `path` (the exporter runs a probe with its path as argument zero).
// Their command lines, unlike their /proc/PID/exe, need no ptrace access, which root lacks
// without CAP_SYS_PTRACE (a container's default) for another user's process or one that a file
// capability made undumpable.
std::vector<pid_t> ProcessesOf(const std::string& path) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline");
    std::string argument_zero;
    if (std::getline(file, argument_zero, '\0') && argument_zero == path)
      found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

// The processes whose command line names `path` (a stand-in probe runs as "sh PATH ...").
std::vector<pid_t> CommandsNaming(const std::string& path) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline");
    const std::string command((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    if (command.find(path) != std::string::npos)
      found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

// Whether the ID map at `path` (/proc/self/uid_map, say: lines of "inside outside count") gives
// `id` an ID outside this user namespace.
bool MapsId(const char* path, unsigned id) {
  std::ifstream map(path);
  for (unsigned inside = 0, outside = 0, count = 0; map >> inside >> outside >> count;)
    if (id >= inside && id - inside < count) return true;
  return false;
}

// Why this process cannot run the exporter as user kNobody, or "" when it can.
std::string MissingUserSwitch() {
  if (geteuid() != 0) return "needs root: runs the exporter as user 65534 (run the tests as root)";
  const std::string missing =
      echoprobe::MissingCapabilities({{CAP_SETUID, "CAP_SETUID"}, {CAP_SETGID, "CAP_SETGID"}});
  if (!missing.empty()) return "needs root with " + missing + ": runs the exporter as user 65534";
  // A container of one mapped ID (a user namespace of root alone) has no user 65534.
  if (!MapsId("/proc/self/uid_map", kNobody) || !MapsId("/proc/self/gid_map", kNobody))
    return "user and group 65534 have no ID in this user namespace: runs the exporter as them";
  return "";
}

// A stand-in probe: one report line per target, an error line, then it ends with status 2.
constexpr const char* kFailingProbe =
    "#!/bin/sh\n"
    "echo '{\"avg\":3,\"bad_pct\":50,\"last\":3,\"max\":3,\"n\":1,\"stddev\":0,\"ts\":\"x\"}'\n"
    "echo \"2026/12/21 08:00:00 FATAL: sending packet: down $2\" >&2\n"
    "exit 2\n";
// A stand-in probe that reports one reply a second until it is stopped.
constexpr const char* kSteadyProbe =
    "#!/bin/sh\n"
    "n=0\n"
    "while n=$((n + 1)); do\n"
    "  echo "
    "\"{\\\"avg\\\":7,\\\"bad_pct\\\":0,\\\"last\\\":7,\\\"max\\\":7,\\\"n\\\":$n,\\\"stddev\\\":0,"
    "\\\"ts\\\":\\\"x\\\"}\"\n"
    "  sleep 1\n"
    "done\n";

TEST(Exporter, RefusesBadStartsWithAClearError) {
  TempDir dir;
  const std::string good = dir.Write("good", "192.0.2.1\n");
  const std::string bad = dir.Write("bad", "# list\n192.0.2.1\n192.0.2.2 192.0.2.3\n");
  const int busy_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
      {{"--probe", kProbe}, "no targets: name them as arguments or in --targets-file"},
      {{"--probe", dir.path() + "/none", "192.0.2.1"},
       "probe " + dir.path() + "/none: no such file or directory"},
      {{"--probe", kProbe, "--listen", busy, "--targets-file", good},
       "listening on " + busy + ": address already in use"},
      {{"--probe", kProbe, "--listen", "localhost:80", "192.0.2.1"},
       "listening on localhost:80: not an IP address: localhost"},
      {{"--listen", "9374", "192.0.2.1"}, "--listen: want ADDRESS:PORT, got \"9374\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    Exporter exporter(c.arguments);
    const auto [status, log] = exporter.Wait();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(log, "echoprobe-exporter: " + c.log + "\n");
  }
  close(busy_fd);
}

TEST(Exporter, CountsAProbeThatEndsRestartsItAndKeepsItsError) {
  TempDir dir;
  const std::string probe = dir.Write("probe", kFailingProbe, 0755);
  const int port = FreePort();
  // Bounds on either side of the stand-in's 3 ms reading.
  Exporter exporter({"--probe", probe, "--listen", "127.0.0.1:" + std::to_string(port),
                     "--buckets-ms", "2,3,5", "192.0.2.9"});
  const std::string target = "{target=\"192.0.2.9\"}";
  std::string metrics;
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        // The second life's lines, not only its start.
        return Value(metrics, "echoprobe_restarts_total" + target).value_or(0) >= 1 &&
               Value(metrics, "echoprobe_errors_total" + target).value_or(0) >= 2 &&
               Value(metrics, "echoprobe_replies_total" + target).value_or(0) >= 2;
      },
      std::chrono::seconds(5)))
      << metrics;
  // Each life counts one reply of two requests, and the counts go on across lives.
  EXPECT_GE(Value(metrics, "echoprobe_replies_total" + target), 2);
  EXPECT_GE(Value(metrics, "echoprobe_requests_total" + target),
            2 * Value(metrics, "echoprobe_replies_total" + target).value_or(0));
  EXPECT_GE(Value(metrics, "echoprobe_errors_total" + target), 2);
  EXPECT_EQ(Value(metrics, "echoprobe_rtt_seconds_bucket{target=\"192.0.2.9\",le=\"0.003\"}"),
            Value(metrics, "echoprobe_rtt_seconds_count" + target));
  EXPECT_EQ(Value(metrics, "echoprobe_rtt_seconds_bucket{target=\"192.0.2.9\",le=\"0.002\"}"), 0);
  EXPECT_NE(metrics.find("echoprobe_last_error_info{error=\"2026/12/21 08:00:00 FATAL: sending "
                         "packet: down 192.0.2.9\",target=\"192.0.2.9\"} 1"),
            std::string::npos)
      << metrics;
}

TEST(Exporter, ReloadsItsTargetsAtSighupAndStopsCleanlyAtSigterm) {
  TempDir dir;
  const std::string probe = dir.Write("probe", kSteadyProbe, 0755);
  const std::string targets = dir.Write("targets", "192.0.2.1\n192.0.2.2\n");
  const int port = FreePort();
  Exporter exporter({"--probe", probe, "--listen", "127.0.0.1:" + std::to_string(port),
                     "--targets-file", targets});
  const auto replies = [&](const std::string& target) {
    return Value(Scrape(port), "echoprobe_replies_total{target=\"" + target + "\"}");
  };
  ASSERT_TRUE(WaitFor([&] { return replies("192.0.2.1") >= 2 && replies("192.0.2.2") >= 2; },
                      std::chrono::seconds(5)));
  dir.Write("targets", "192.0.2.2\n192.0.2.3\n");
  const double before = replies("192.0.2.2").value_or(0);
  kill(exporter.pid(), SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return replies("192.0.2.3") >= 1 && !replies("192.0.2.1"); },
                      std::chrono::seconds(5)));
  // The target that stayed kept its probe: its count went on rather than starting again.
  EXPECT_GE(replies("192.0.2.2"), before);
  EXPECT_EQ(Value(Scrape(port), "echoprobe_restarts_total{target=\"192.0.2.2\"}"), 0);
  kill(exporter.pid(), SIGTERM);
  const auto [status, log] = exporter.Wait();
  EXPECT_EQ(status, 0) << log;
}

TEST(Exporter, ReadsItsProbesWhileScrapersHangOnEveryServerThread) {
  TempDir dir;
  const std::string probe = dir.Write("probe", kSteadyProbe, 0755);
  const int port = FreePort();
  Exporter exporter(
      {"--probe", probe, "--listen", "127.0.0.1:" + std::to_string(port), "192.0.2.1"});
  const std::string series = "echoprobe_replies_total{target=\"192.0.2.1\"}";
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
    ASSERT_EQ(write(fd, "GET /metr", 9), 9);
    stuck.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const int fd : stuck) close(fd);
  // The lines written meanwhile were read and counted, not left in the pipe.
  EXPECT_TRUE(WaitFor([&] { return Value(Scrape(port), series) >= before + 2; },
                      std::chrono::milliseconds(500)));
}

TEST(Exporter, EndsAndStopsEveryProbeWhenItsKeeperIsKilled) {
  TempDir dir;
  const std::string probe = dir.Write("probe", kSteadyProbe, 0755);
  const int port = FreePort();
  Exporter exporter({"--probe", probe, "--listen", "127.0.0.1:" + std::to_string(port), "192.0.2.1",
                     "192.0.2.2"});
  ASSERT_TRUE(
      WaitFor([&] { return Value(Scrape(port), "echoprobe_up{target=\"192.0.2.2\"}") == 1; },
              std::chrono::seconds(5)));
  // The keeper is the exporter's child that leads a process group of its own.
  pid_t keeper = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (getpgid(pid) == pid && getppid() != pid) {
      std::ifstream stat(entry.path() / "stat");
      std::string skip, state;
      pid_t parent = 0;
      stat >> skip >> skip >> state >> parent;
      if (parent == exporter.pid()) keeper = pid;
    }
  }
  ASSERT_GT(keeper, 0);
  kill(keeper, SIGKILL);
  const auto [status, log] = exporter.Wait();
  EXPECT_EQ(status, 2);
  EXPECT_NE(
      log.find("echoprobe-exporter: the keeper of the probes ended; every probe was stopped\n"),
      std::string::npos)
      << log;
  EXPECT_TRUE(WaitFor([&] { return CommandsNaming(probe).empty(); }, std::chrono::seconds(1)));
}

TEST(Exporter, KeepsTheErrorOfAProbeNotAllowedItsSocket) {
  if (const std::string missing = MissingUserSwitch(); !missing.empty()) GTEST_SKIP() << missing;
  // Copies that the ordinary user may run, wherever the build tree is.
  const echoprobe::BinaryCopy copy({kExporter, kProbe});
  ASSERT_NE(copy.path(1), "") << "cannot copy " << kExporter << " and " << kProbe;
  const int port = FreePort();
  Exporter exporter(
      {"--probe", copy.path(1), "--listen", "127.0.0.1:" + std::to_string(port), "127.0.0.1"},
      kNobody, copy.path(0));
  const std::string want =
      "echoprobe_last_error_info{error=\"listen ip4:icmp : socket: operation not permitted\","
      "target=\"127.0.0.1\"} 1";
  std::string metrics;
  EXPECT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        return metrics.find(want) != std::string::npos;
      },
      std::chrono::seconds(5)))
      << metrics;
  EXPECT_TRUE(
      WaitFor([&] { return Value(Scrape(port), "echoprobe_up{target=\"127.0.0.1\"}") == 0; },
              std::chrono::seconds(2)));
}

TEST(Exporter, NoProbeOutlivesAnExporterKilledBySigkill) {
  if (const std::string missing = MissingUserSwitch(); !missing.empty()) GTEST_SKIP() << missing;
  if (const std::string missing = echoprobe::MissingCapabilities(
          {{CAP_NET_RAW, "CAP_NET_RAW"}, {CAP_SETFCAP, "CAP_SETFCAP"}});
      !missing.empty())
    GTEST_SKIP() << "needs root with " << missing << ": gives the probe a file capability";
  // A probe with a file capability, run by an exporter of an ordinary user: the kernel clears
  // the parent death signal at such an exec, so only the keeper stands between the probe and
  // an orphaned life.
  const echoprobe::BinaryCopy copy({kExporter, kProbe});
  ASSERT_NE(copy.path(1), "") << "cannot copy " << kExporter << " and " << kProbe;
  if (const std::string ignored = copy.IgnoredPrivilege(); !ignored.empty())
    GTEST_SKIP() << ignored;
  const std::string& probe = copy.path(1);
  ASSERT_EQ(std::system(("setcap cap_net_raw+ep " + probe).c_str()), 0);
  const int port = FreePort();
  Exporter exporter({"--probe", probe, "--listen", "127.0.0.1:" + std::to_string(port), "127.0.0.1",
                     "127.0.0.2", "::1"},
                    kNobody, copy.path(0));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string metrics = Scrape(port);
        return Value(metrics, "echoprobe_replies_total{target=\"127.0.0.1\"}") >= 1 &&
               Value(metrics, "echoprobe_replies_total{target=\"::1\"}") >= 1;
      },
      std::chrono::seconds(5)));
  ASSERT_EQ(ProcessesOf(probe).size(), 3U);
  kill(exporter.pid(), SIGKILL);
  exporter.Wait();
  EXPECT_TRUE(WaitFor([&] { return ProcessesOf(probe).empty(); }, std::chrono::seconds(1)));
}

}  // namespace
