#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_dns.h"
#include "namespace.h"
#include "observe.h"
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

// The program and argument vector that start `copy` with `probe` as `launch` says; the
// program is "" when setpriv is missing.
std::pair<std::string, std::vector<std::string>> ProbeCommand(
    Launch launch, const std::string& copy, const std::vector<std::string>& probe) {
  std::vector<std::string> argv;
  std::string path = kBinary;
  if (launch == Launch::kRootShell) {
    argv = {"echoprobe"};
  } else {
    // setpriv(1) from util-linux becomes nobody and then execs the copy in the same process.
    path = ToolPath({"/usr/bin/setpriv", "/bin/setpriv"});
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (launch == Launch::kAmbientCapability)
      argv.insert(argv.end(), {"--inh-caps=+net_raw", "--ambient-caps=+net_raw"});
    argv.push_back(copy);
  }
  argv.insert(argv.end(), probe.begin(), probe.end());
  return {path, argv};
}

class PrivilegeDrop : public testing::TestWithParam<PrivilegeCase> {};

TEST_P(PrivilegeDrop, HoldsNoCapabilityOnceTheFirstReplyIsReported) {
  ECHOPROBE_REQUIRE_ROOT();
  const PrivilegeCase& c = GetParam();
  ASSERT_EQ(EnterPrivateNetwork(), "");

  BinaryCopy copy({kBinary});
  ASSERT_NE(copy.path(), "") << "cannot copy " << kBinary;
  ASSERT_EQ(GrantPrivilege(c.launch, copy.path()), "");
  auto [path, argv] = ProbeCommand(c.launch, copy.path(), {"-d", "127.0.0.1", "-c", "3"});
  ASSERT_NE(path, "") << "setpriv not found: install util-linux";
  RunningProcess process(path, argv);
  ASSERT_TRUE(process.started());

  // The CSV header and the first row: by now the socket is open and privilege must be gone.
  ASSERT_TRUE(process.ReadLine(Channel::kOut, std::chrono::seconds(5)).has_value());
  ASSERT_TRUE(process.ReadLine(Channel::kOut, std::chrono::seconds(5)).has_value())
      << process.Pending(Channel::kErr);
  // Capability calls act on the calling thread alone: the drop holds only while the probe
  // runs on one thread, mid-lookup (below) and here, in its loop.
  const std::vector<pid_t> threads = ThreadIds(process.pid());
  ASSERT_EQ(threads.size(), 1U);
  for (pid_t thread : threads) {
    SCOPED_TRACE("thread " + std::to_string(thread));
    auto status = StatusFields(process.pid(), thread);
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

// The capability sets as /proc/PID/status shows CAP_NET_RAW alone.
constexpr const char* kRawNetworkOnly = "0000000000002000";

class LookupPrivilege : public testing::TestWithParam<PrivilegeCase> {};

TEST_P(LookupPrivilege, HoldsNoPrivilegeInEffectWhileTheNameIsLookedUp) {
  ECHOPROBE_REQUIRE_ROOT();
  const PrivilegeCase& c = GetParam();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  // Each answer is held back long enough to look at the probe while it waits for it.
  FakeDns dns(DnsTable{{"peer.test", {"127.0.0.1"}}}, std::chrono::milliseconds(400));
  ASSERT_EQ(dns.Start("127.0.0.1"), "");
  ResolverFiles files;
  ASSERT_EQ(files.Mount({.resolv_conf = "nameserver 127.0.0.1\n",
                         .nsswitch_conf = "hosts: files dns\n",
                         .hosts = "127.0.0.1 localhost\n"}),
            "");
  BinaryCopy copy({kBinary});
  ASSERT_NE(copy.path(), "") << "cannot copy " << kBinary;
  ASSERT_EQ(GrantPrivilege(c.launch, copy.path()), "");
  auto [path, argv] = ProbeCommand(c.launch, copy.path(), {"-d", "peer.test", "-c", "1"});
  ASSERT_NE(path, "") << "setpriv not found: install util-linux";
  RunningProcess process(path, argv);
  ASSERT_TRUE(process.started());

  // The first question has arrived and its answer is held back: the lookup is under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (dns.Questions().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(dns.Questions().empty()) << process.Pending(Channel::kErr);
  const std::vector<pid_t> threads = ThreadIds(process.pid());
  ASSERT_EQ(threads.size(), 1U);
  for (pid_t thread : threads) {
    SCOPED_TRACE("thread " + std::to_string(thread));
    auto status = StatusFields(process.pid(), thread);
    EXPECT_EQ(status["Uid"], c.ids);
    EXPECT_EQ(status["Gid"], c.ids);
    EXPECT_EQ(status["CapEff"], kNoCapabilities);
    EXPECT_EQ(status["CapPrm"], kRawNetworkOnly);
    EXPECT_EQ(status["CapInh"], kNoCapabilities);
    EXPECT_EQ(status["CapAmb"], kNoCapabilities);
  }

  // The lookup still ends in a run: the socket is opened with the capability raised for it.
  ProcessResult result = process.Wait(std::chrono::seconds(10));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Launches, LookupPrivilege,
    testing::Values(
        PrivilegeCase{"FileCapability", Launch::kFileCapability, "65534\t65534\t65534\t65534"},
        PrivilegeCase{"AmbientCapability", Launch::kAmbientCapability,
                      "65534\t65534\t65534\t65534"},
        PrivilegeCase{"SetUserIdRoot", Launch::kSetUserIdRoot, "65534\t65534\t65534\t65534"}),
    [](const testing::TestParamInfo<PrivilegeCase>& instance) { return instance.param.name; });

// What a process of the same user, holding no capability, could do to a running probe.
struct Intrusion {
  int failed_step = 0;        // 0 once every step of the intrusion ran
  bool held_nothing = false;  // the intruder's own capability sets were empty
  uid_t owner = 0;            // the owner of /proc/PID
  int descriptors_taken = 0;  // descriptors that pidfd_getfd copied out of the probe
  int take_error = 0;         // why pidfd_getfd refused, other than "not open there"
  int trace_error = 0;        // why PTRACE_SEIZE refused; 0 when it worked
};

constexpr uid_t kNobody = 65534;

// Starts the probe with `command` as a child, becomes nobody with no capability, and once the
// probe has written its first row (privilege is gone by then) tries to take its descriptors and
// to trace it. Being the probe's parent, it is refused nothing that Yama alone would refuse.
Intrusion Intrude(const std::pair<std::string, std::vector<std::string>>& command) {
  Intrusion intrusion;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {.failed_step = 1};
  std::vector<char*> argv = ExecArguments(command.second);
  const pid_t probe = fork();
  if (probe == 0) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(null, 2);
    execv(command.first.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  if (probe < 0) return {.failed_step = 2};
  const auto end = [&](int failed_step) {
    kill(probe, SIGKILL);
    waitpid(probe, nullptr, 0);
    intrusion.failed_step = failed_step;
    return intrusion;
  };
  // Root leaving user ID 0 for good loses every capability.
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0)
    return end(3);
  const std::string status = StatusFields(getpid())["CapPrm"];
  intrusion.held_nothing = status == kNoCapabilities && StatusFields(getpid())["CapEff"] == status;
  if (!ReadLines(out[0], 2, std::chrono::seconds(5))) return end(4);

  // /proc/PID itself always shows the effective user; what it holds belongs to root once the
  // process is non-dumpable.
  struct stat proc{};
  if (stat(("/proc/" + std::to_string(probe) + "/fd").c_str(), &proc) != 0) return end(5);
  intrusion.owner = proc.st_uid;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, probe, 0));
  if (pidfd < 0) return end(6);
  for (int fd = 0; fd < 64; ++fd) {
    const int taken = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (taken >= 0) {
      ++intrusion.descriptors_taken;
      close(taken);
    } else if (errno != EBADF) {
      intrusion.take_error = errno;
    }
  }
  close(pidfd);
  intrusion.trace_error = ptrace(PTRACE_SEIZE, probe, nullptr, nullptr) == 0 ? 0 : errno;
  return end(0);
}

class Intruder : public testing::TestWithParam<PrivilegeCase> {};

TEST_P(Intruder, OfTheSameUserCannotTakeTheSocketNorTraceTheProbe) {
  ECHOPROBE_REQUIRE_ROOT();
  const PrivilegeCase& c = GetParam();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  BinaryCopy copy({kBinary});
  ASSERT_NE(copy.path(), "") << "cannot copy " << kBinary;
  ASSERT_EQ(GrantPrivilege(c.launch, copy.path()), "");
  auto command = ProbeCommand(c.launch, copy.path(), {"-d", "127.0.0.1", "-c", "5"});
  ASSERT_NE(command.first, "") << "setpriv not found: install util-linux";

  // The intruder is a child of this process, so that the identity it takes is its own alone.
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t intruder = fork();
  ASSERT_GE(intruder, 0);
  if (intruder == 0) {
    const Intrusion intrusion = Intrude(command);
    _exit(write(report[1], &intrusion, sizeof intrusion) == sizeof intrusion ? 0 : 1);
  }
  close(report[1]);
  Intrusion intrusion;
  pollfd readable{report[0], POLLIN, 0};
  const bool reported = poll(&readable, 1, 15000) == 1 &&
                        read(report[0], &intrusion, sizeof intrusion) == sizeof intrusion;
  close(report[0]);
  if (!reported) kill(intruder, SIGKILL);
  waitpid(intruder, nullptr, 0);
  ASSERT_TRUE(reported);

  ASSERT_EQ(intrusion.failed_step, 0);
  EXPECT_TRUE(intrusion.held_nothing);
  EXPECT_EQ(intrusion.owner, 0U) << "the probe is dumpable";
  EXPECT_EQ(intrusion.descriptors_taken, 0);
  EXPECT_EQ(intrusion.take_error, EPERM);
  EXPECT_EQ(intrusion.trace_error, EPERM);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, Intruder,
    testing::Values(PrivilegeCase{"FileCapability", Launch::kFileCapability, ""},
                    PrivilegeCase{"AmbientCapability", Launch::kAmbientCapability, ""},
                    PrivilegeCase{"SetUserIdRoot", Launch::kSetUserIdRoot, ""}),
    [](const testing::TestParamInfo<PrivilegeCase>& instance) { return instance.param.name; });

}  // namespace
}  // namespace echoprobe::e2e
