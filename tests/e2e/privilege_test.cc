#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "namespace.h"
#include "process.h"
#include "stream.h"

namespace echoprobe::e2e {
namespace {

constexpr const char* kNoCapabilities = "0000000000000000";

// How the probe gets the privilege to open its raw socket.
enum class Launch {
  kFileCapability,     // nobody runs a copy with cap_net_raw+ep
  kAmbientCapability,  // nobody runs a plain copy with CAP_NET_RAW ambient, as systemd grants it
  kSetUserIdRoot,      // nobody runs a copy owned by root with the set-user-ID bit
  kRootShell,          // root runs the built binary
};

struct PrivilegeCase {
  const char* name;
  Launch launch;
  const char* ids;  // the Uid: and Gid: values of /proc/PID/status once privilege is gone
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const PrivilegeCase& c, std::ostream* out) { *out << c.name; }

// The fields of /proc/`pid`/task/TID/status for every thread of the process, by name.
std::vector<std::map<std::string, std::string>> ThreadStatuses(pid_t pid) {
  std::vector<std::map<std::string, std::string>> statuses;
  std::error_code error;
  std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream file(task.path() / "status");
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(file, line);) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto value = line.find_first_not_of(" \t", colon + 1);
      fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    statuses.push_back(std::move(fields));
  }
  return statuses;
}

// The path of an installed tool among `candidates`, or "" when none is there.
std::string ToolPath(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates)
    if (access(candidate, X_OK) == 0) return candidate;
  return "";
}

// Gives `copy` the privilege that `launch` says; returns an error text, or "" on success.
std::string GrantPrivilege(Launch launch, const std::string& copy) {
  switch (launch) {
    case Launch::kFileCapability: {
      std::string setcap = ToolPath({"/usr/sbin/setcap", "/sbin/setcap"});
      if (setcap.empty()) return "setcap not found: install libcap2-bin";
      ProcessResult result = RunProcess(setcap, {"setcap", "cap_net_raw+ep", copy});
      return result.exit_status == 0 ? "" : "setcap: " + result.err;
    }
    case Launch::kAmbientCapability:
      return "";
    case Launch::kSetUserIdRoot:
      if (chown(copy.c_str(), 0, 0) != 0 || chmod(copy.c_str(), 04755) != 0)
        return "cannot make the copy set-user-ID root";
      return "";
    case Launch::kRootShell:
      return "";
  }
  return "unknown launch";
}

class PrivilegeDrop : public testing::TestWithParam<PrivilegeCase> {};

TEST_P(PrivilegeDrop, HoldsNoCapabilityOnceTheFirstReplyIsReported) {
  ECHOPROBE_REQUIRE_ROOT();
  const PrivilegeCase& c = GetParam();
  ASSERT_EQ(EnterPrivateNetwork(), "");

  BinaryCopy copy;
  ASSERT_NE(copy.path(), "") << "cannot copy " << kBinary;
  ASSERT_EQ(GrantPrivilege(c.launch, copy.path()), "");
  const std::vector<std::string> probe{"-d", "127.0.0.1", "-c", "3"};
  std::vector<std::string> argv;
  std::string path = kBinary;
  if (c.launch == Launch::kRootShell) {
    argv = {"echoprobe"};
  } else {
    // setpriv(1) from util-linux becomes nobody and then execs the copy in the same process.
    path = ToolPath({"/usr/bin/setpriv", "/bin/setpriv"});
    ASSERT_NE(path, "") << "setpriv not found: install util-linux";
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (c.launch == Launch::kAmbientCapability)
      argv.insert(argv.end(), {"--inh-caps=+net_raw", "--ambient-caps=+net_raw"});
    argv.push_back(copy.path());
  }
  argv.insert(argv.end(), probe.begin(), probe.end());
  RunningProcess process(path, argv);
  ASSERT_TRUE(process.started());

  // The CSV header and the first row: by now the socket is open and privilege must be gone.
  ASSERT_TRUE(process.ReadLine(Channel::kOut, std::chrono::seconds(5)).has_value());
  ASSERT_TRUE(process.ReadLine(Channel::kOut, std::chrono::seconds(5)).has_value())
      << process.Pending(Channel::kErr);
  auto statuses = ThreadStatuses(process.pid());
  ASSERT_FALSE(statuses.empty());
  for (auto& status : statuses) {
    SCOPED_TRACE("thread " + status["Pid"]);
    EXPECT_EQ(status["CapEff"], kNoCapabilities);
    EXPECT_EQ(status["CapPrm"], kNoCapabilities);
    EXPECT_EQ(status["CapInh"], kNoCapabilities);
    EXPECT_EQ(status["CapAmb"], kNoCapabilities);
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Uid"], c.ids);
    EXPECT_EQ(status["Gid"], c.ids);
  }

  // The two rows still to come, and a clean end.
  ProcessResult result = process.Wait(std::chrono::seconds(10));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Launches, PrivilegeDrop,
    testing::Values(
        PrivilegeCase{"FileCapability", Launch::kFileCapability, "65534\t65534\t65534\t65534"},
        PrivilegeCase{"AmbientCapability", Launch::kAmbientCapability,
                      "65534\t65534\t65534\t65534"},
        PrivilegeCase{"SetUserIdRoot", Launch::kSetUserIdRoot, "65534\t65534\t65534\t65534"},
        PrivilegeCase{"RootShell", Launch::kRootShell, "0\t0\t0\t0"}),
    [](const testing::TestParamInfo<PrivilegeCase>& instance) { return instance.param.name; });

}  // namespace
}  // namespace echoprobe::e2e
