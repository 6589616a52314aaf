// The exporter's targets as a whole: file_sd labels on every series, targets files and
// arguments it must refuse at start and at SIGHUP, and names that move to other addresses.
// Only loopback addresses are probed; names are looked up in hosts files of the tests' own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exporter_harness.h"
#include "testing/privileged_tests.h"

namespace echoprobe::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kExporter = ECHOPROBE_EXPORTER_BINARY;

std::string MissingProbePrivilege() {
  const std::string missing = MissingCapabilities({{CAP_NET_RAW, "CAP_NET_RAW"}});
  return missing.empty() ? "" : "needs root with " + missing + ": the prober opens raw sockets";
}

// The labels of a series line, `name{a="b",c="d"} 1` as {a: b, c: d}; values hold no quote
// in these tests.
std::map<std::string, std::string> LabelsOf(const std::string& line) {
  std::map<std::string, std::string> labels;
  const std::size_t open = line.find('{');
  const std::size_t close = line.find('}');
  if (open == std::string::npos || close == std::string::npos) return labels;
  std::size_t at = open + 1;
  while (at < close) {
    const std::size_t equals = line.find("=\"", at);
    const std::size_t end = line.find('"', equals + 2);
    labels[line.substr(at, equals - at)] = line.substr(equals + 2, end - equals - 2);
    at = end + 2;  // past '"' and ','
  }
  return labels;
}

// Every series of the exposition that names a target.
std::vector<std::string> TargetSeries(const std::string& metrics) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < metrics.size()) {
    const std::size_t end = std::min(metrics.find('\n', at), metrics.size());
    const std::string line = metrics.substr(at, end - at);
    if (!line.starts_with("#") && line.find("target=\"") != std::string::npos) {
      lines.push_back(line);
    }
    at = end + 1;
  }
  return lines;
}

// The series of a target's requests; `more` holds the labels that sort between ip and target,
// each followed by a comma.
std::string Requests(const std::string& target, const std::string& ip, const std::string& more) {
  return "echoprobe_requests_total{ip=\"" + ip + "\"," + more + "target=\"" + target + "\"}";
}

TEST(ExporterTargets, GivesEveryTargetOfAFileSdGroupItsLabels) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  const TempDir dir;
  const std::string targets = dir.Write("targets.json", R"([
    {"targets": ["127.0.0.1", "127.0.0.2"], "labels": {"site": "ams", "rack": "r1"}},
    {"targets": ["127.0.0.3"], "labels": {"site": "fra", "__interval__": "200ms"}}
  ])");
  const int port = FreePort();
  Exporter exporter(kExporter, {"--listen", Listen(port), "--targets-file", targets});
  std::string metrics;
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        return Value(metrics, Requests("127.0.0.1", "127.0.0.1", "rack=\"r1\",site=\"ams\",")) >=
                   2 &&
               Value(metrics, Requests("127.0.0.3", "127.0.0.3", "site=\"fra\",")) >= 10;
      },
      seconds(6)))
      << metrics;
  const std::map<std::string, std::map<std::string, std::string>> expected = {
      {"127.0.0.1", {{"site", "ams"}, {"rack", "r1"}}},
      {"127.0.0.2", {{"site", "ams"}, {"rack", "r1"}}},
      {"127.0.0.3", {{"site", "fra"}}},
  };
  const std::vector<std::string> lines = TargetSeries(metrics);
  ASSERT_FALSE(lines.empty()) << metrics;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::map<std::string, std::string> labels = LabelsOf(line);
    const std::string target = labels["target"];
    ASSERT_TRUE(expected.contains(target));
    EXPECT_EQ(labels["ip"], target);
    labels.erase("target");
    labels.erase("ip");
    labels.erase("le");
    labels.erase("error");
    EXPECT_EQ(labels, expected.at(target));
  }
  const auto [status, log] = exporter.Stop();
  EXPECT_EQ(status, 0) << log;
}

// Makes a file of `size` bytes, all holes, at `path`.
void MakeSparseFile(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// What no target may be, each made by `make` (which puts a targets file at its path).
struct Hostile {
  std::string name;
  std::function<void(const std::string& path)> make;
  std::string error;  // after the file's path
};

std::vector<Hostile> HostileFiles() {
  return {
      {"invalid UTF-8",
       [](const std::string& path) { std::ofstream(path) << "127.0.0.1\n\xc3\x28\n"; },
       ":2: not valid UTF-8"},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
       ": not a regular file"},
      {"over the limit",
       [](const std::string& path) { MakeSparseFile(path, (off_t{16} << 20) + 1); },
       ": larger than 16 MiB"},
      {"a password database through a symbolic link",
       [](const std::string& path) {
         const std::string shadow = path + ".shadow";
         std::ofstream(shadow) << "root:$6$Zq$KxSecretHash:19000:0:99999:7:::\n";
         ASSERT_EQ(symlink(shadow.c_str(), path.c_str()), 0);
       },
       ":1: not a host name, an address or dns:NAME"},
  };
}

// Where the error names the file: "reading targets file PATH" for what cannot be read.
std::string ErrorFor(const Hostile& hostile, const std::string& path) {
  const bool unread = hostile.error.starts_with(": ");
  return (unread ? "reading targets file " : "") + path + hostile.error;
}

TEST(ExporterTargets, RefusesHostileTargetsAtStartWithAClearError) {
  const TempDir dir;
  struct Case {
    std::vector<std::string> arguments;
    std::string log;
  };
  std::vector<Case> cases = {
      {{"127.0.0.1", "a\nlevel=error"}, "argument 2: control character"},
      {{"127.0.0.1\r"}, "argument 1: control character"},
      {{"-"}, "argument 1: not a host name, an address or dns:NAME"},
  };
  int serial = 0;
  for (const Hostile& hostile : HostileFiles()) {
    const std::string path = dir.path() + "/targets" + std::to_string(++serial);
    hostile.make(path);
    cases.push_back({{"--targets-file", path}, ErrorFor(hostile, path)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    Exporter exporter(kExporter, c.arguments);
    const auto ended = exporter.WaitAtMost(seconds(5));
    ASSERT_TRUE(ended) << "the exporter did not end within 5 s";
    EXPECT_EQ(ended->first, 2);
    EXPECT_EQ(ended->second, "echoprobe-exporter: " + c.log + "\n");
  }
}

TEST(ExporterTargets, KeepsItsTargetsWhenAReloadIsRefused) {
  if (const std::string missing = MissingProbePrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  const TempDir dir;
  const std::string path = dir.Write("targets", "127.0.0.1\n");
  const int port = FreePort();
  Exporter exporter(kExporter, {"--listen", Listen(port), "--targets-file", path});
  const std::string requests = Requests("127.0.0.1", "127.0.0.1", "");
  const std::string reloaded = "echoprobe_exporter_config_last_reload_successful";
  ASSERT_TRUE(WaitFor([&] { return Value(Scrape(port), requests) >= 1; }, seconds(5)));
  std::vector<std::string> logged;
  for (const Hostile& hostile : HostileFiles()) {
    SCOPED_TRACE(hostile.name);
    std::filesystem::remove(path);
    hostile.make(path);
    const double before = Value(Scrape(port), requests).value_or(0);
    kill(exporter.pid(), SIGHUP);
    std::string metrics;
    EXPECT_TRUE(WaitFor(
        [&] {
          metrics = Scrape(port);
          return Value(metrics, reloaded) == 0 && Value(metrics, requests) >= before + 2;
        },
        seconds(5)))
        << metrics;
    logged.push_back("SIGHUP: " + ErrorFor(hostile, path) + "; the targets stay as they are");
    std::filesystem::remove(path);
  }
  dir.Write("targets", "127.0.0.1\n127.0.0.2\n");
  kill(exporter.pid(), SIGHUP);
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string metrics = Scrape(port);
        return Value(metrics, reloaded) == 1 &&
               Value(metrics, Requests("127.0.0.2", "127.0.0.2", "")) >= 1;
      },
      seconds(5)));
  const auto [status, log] = exporter.Stop();
  EXPECT_EQ(status, 0) << log;
  for (const std::string& line : logged) EXPECT_NE(log.find(line), std::string::npos) << log;
  // Nothing of the password database reached the log.
  EXPECT_EQ(log.find("SecretHash"), std::string::npos) << log;
}

// Names looked up by an exporter in a mount namespace of its own, where /etc/hosts is a file
// of the test's and the hosts database is that file alone: no lookup leaves the machine.
class NamedHosts {
 public:
  explicit NamedHosts(const std::string& hosts)
      : hosts_(dir_.Write("hosts", hosts)),
        nsswitch_(dir_.Write("nsswitch.conf", "hosts: files\n")) {}

  // Changes what the names are; the bind mount shows the same file, rewritten in place.
  void Set(const std::string& hosts) const { dir_.Write("hosts", hosts); }

  // For Exporter: enters the namespace and mounts the files.
  std::function<bool()> InChild() const {
    return [this] {
      return EnterPrivateMountNamespace().empty() &&
             mount(hosts_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
             mount(nsswitch_.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
    };
  }

 private:
  TempDir dir_;
  std::string hosts_;
  std::string nsswitch_;
};

std::string MissingNamePrivilege() {
  if (std::string missing = MissingProbePrivilege(); !missing.empty()) return missing;
  return MissingMountPrivilege();
}

TEST(ExporterTargets, FollowsANameToItsNewAddressWithinAResolutionPeriod) {
  if (const std::string missing = MissingNamePrivilege(); !missing.empty())
    GTEST_SKIP() << missing << ": binds a hosts file of its own over /etc/hosts";
  const NamedHosts names("127.0.0.2 moving.test\n");
  const int port = FreePort();
  Exporter exporter(kExporter,
                    {"--listen", Listen(port), "--targets.resolve-interval", "2s", "moving.test"},
                    names.InChild());
  const std::string before = Requests("moving.test", "127.0.0.2", "");
  const std::string after = Requests("moving.test", "127.0.0.3", "");
  ASSERT_TRUE(WaitFor([&] { return Value(Scrape(port), before) >= 2; }, seconds(5)));
  const double counted = Value(Scrape(port), before).value_or(0);
  names.Set("127.0.0.3 moving.test\n");
  const auto moved = std::chrono::steady_clock::now();
  std::string metrics;
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        return Value(metrics, after) >= 1 && !Value(metrics, before);
      },
      seconds(4)))
      << metrics;
  // Within the period, and the time of a request.
  EXPECT_LT(std::chrono::steady_clock::now() - moved, seconds(3));
  // The target's counts go on from where they were at the old address.
  const double first = Value(metrics, after).value_or(0);
  EXPECT_GE(first, counted) << metrics;
  EXPECT_TRUE(WaitFor([&] { return Value(Scrape(port), after) >= first + 2; }, seconds(4)));
  const auto [status, log] = exporter.Stop();
  EXPECT_EQ(status, 0) << log;
}

TEST(ExporterTargets, ProbesEveryAddressOfADnsEntryButItsOwnAndFollowsItsRecords) {
  if (const std::string missing = MissingNamePrivilege(); !missing.empty())
    GTEST_SKIP() << missing << ": binds a hosts file of its own over /etc/hosts";
  const NamedHosts names("127.0.0.1 mesh.test\n127.0.0.2 mesh.test\n127.0.0.3 mesh.test\n");
  const int port = FreePort();
  Exporter exporter(kExporter,
                    {"--listen", Listen(port), "--targets.resolve-interval", "1s", "dns:mesh.test"},
                    names.InChild());
  const auto requests = [&](const std::string& metrics, const std::string& ip) {
    return Value(metrics, Requests("dns:mesh.test", ip, ""));
  };
  std::string metrics;
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        return requests(metrics, "127.0.0.2") >= 2 && requests(metrics, "127.0.0.3") >= 2;
      },
      seconds(5)))
      << metrics;
  // This node's own address is left out.
  EXPECT_FALSE(requests(metrics, "127.0.0.1")) << metrics;
  // A record that goes stops; one that comes starts.
  names.Set("127.0.0.1 mesh.test\n127.0.0.3 mesh.test\n127.0.0.4 mesh.test\n");
  ASSERT_TRUE(WaitFor(
      [&] {
        metrics = Scrape(port);
        return requests(metrics, "127.0.0.4") >= 1 && !requests(metrics, "127.0.0.2");
      },
      seconds(4)))
      << metrics;
  EXPECT_GE(requests(metrics, "127.0.0.3"), 3);
  const auto [status, log] = exporter.Stop();
  EXPECT_EQ(status, 0) << log;
}

}  // namespace
}  // namespace echoprobe::testing
