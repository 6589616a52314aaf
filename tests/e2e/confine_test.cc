// End-to-end case of the confinement: the running probe as the kernel reports it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "namespace.h"
#include "process.h"
#include "stream.h"

namespace echoprobe::e2e {
namespace {

// The sanitizer and fuzz builds leave the system-call filter out (their runtimes make calls
// the probe does not); no_new_privs stays.
#ifdef ECHOPROBE_SANITIZER_RUNTIME
constexpr bool kFiltered = false;
#else
constexpr bool kFiltered = true;
#endif

// The fields of /proc/`pid`/status by name, their values without the leading white space.
std::map<std::string, std::string> ProcessStatus(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

TEST(Confinement, RunsUnderTheSystemCallFilterOnceTheFirstRowIsOut) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  RunningProcess probe(kBinary, {"echoprobe", "-d", "127.0.0.1", "-c", "3"});
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.ReadLine(Channel::kOut, std::chrono::seconds(5)).has_value());
  ASSERT_TRUE(probe.ReadLine(Channel::kOut, std::chrono::seconds(5)).has_value())
      << probe.Pending(Channel::kErr);

  auto status = ProcessStatus(probe.pid());
  EXPECT_EQ(status["NoNewPrivs"], "1");
  if (kFiltered) {
    EXPECT_EQ(status["Seccomp"], "2") << "not in filter mode";
    EXPECT_GE(std::atoi(status["Seccomp_filters"].c_str()), 1);
  } else {
    EXPECT_EQ(status["Seccomp"], "0") << "a sanitizer build installed the filter";
  }

  // The rest of the run, confined, as without confinement: two more rows and a clean end.
  ProcessResult result = probe.Wait(std::chrono::seconds(10));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << result.out;
}

// The descriptors above standard error that process `pid` holds, each as its number and what
// it is open on ("socket:[1234]", a path).
std::vector<std::string> DescriptorsAboveTwo(pid_t pid) {
  std::vector<std::string> held;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::stoi(entry.path().filename().string()) <= 2) continue;
    held.push_back(entry.path().filename().string() + " " +
                   std::filesystem::read_symlink(entry.path(), error).string());
  }
  return held;
}

TEST(Confinement, HoldsNoDescriptorItInheritedOnceTheFirstRowIsOut) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  // Descriptor 9 (or the first free one past it) on the root directory, without
  // close-on-exec, as a careless parent leaves one.
  const int file = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(file, 0);
  const int inherited = fcntl(file, F_DUPFD, 9);
  ASSERT_GE(inherited, 9);
  close(file);
  RunningProcess probe(kBinary, {"echoprobe", "-d", "127.0.0.1", "-c", "2"});
  close(inherited);
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.ReadLine(Channel::kOut, std::chrono::seconds(5)).has_value());
  ASSERT_TRUE(probe.ReadLine(Channel::kOut, std::chrono::seconds(5)).has_value())
      << probe.Pending(Channel::kErr);

  // The raw socket alone.
  const std::vector<std::string> held = DescriptorsAboveTwo(probe.pid());
  ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(held);
  EXPECT_EQ(held[0].rfind("3 socket:[", 0), 0u) << held[0];

  ProcessResult result = probe.Wait(std::chrono::seconds(10));
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

// Where strace is, or "" without it.
std::string StracePath() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// The strace options that run the traced program with the sanitizer options it inherits and
// the leak check off: the leak checker stops the process's threads with ptrace, which a
// process that strace already traces refuses, and it then ends the run with a fatal error.
// Later options win, and LeakSanitizer reads both variables, so each gets the switch.
std::vector<std::string> LeakCheckOffUnderTracer() {
  std::vector<std::string> options;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* inherited = std::getenv(name);
    const std::string before =
        inherited != nullptr && *inherited != '\0' ? inherited + std::string(":") : "";
    options.insert(options.end(), {"-E", std::string(name) + "=" + before + "detect_leaks=0"});
  }
  return options;
}

TEST(Confinement, EndsARefusedCallWithItsLineAndTheErrorStatus) {
  ECHOPROBE_REQUIRE_ROOT();
  const std::string strace = StracePath();
  if (strace.empty()) GTEST_SKIP() << "needs strace (package strace) to put a call into the run";
  ASSERT_EQ(EnterPrivateNetwork(), "");
  // strace turns the loop's third wait into getppid, which the loop never makes: what a
  // hijacked loop would do, in the running probe. A sanitizer build, which has no filter,
  // makes the call, and runs without its leak check.
  std::vector<std::string> argv = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=ppoll"};
  argv.emplace_back("-e");
  argv.emplace_back("inject=ppoll:syscall=getppid:retval=0:when=3");
  if (!kFiltered) {
    const std::vector<std::string> options = LeakCheckOffUnderTracer();
    argv.insert(argv.end(), options.begin(), options.end());
  }
  argv.insert(argv.end(), {kBinary, "-d", "127.0.0.1", "-c", "4"});
  ProcessResult result = RunProcess(strace, argv);
  EXPECT_FALSE(result.timed_out);
  if (!kFiltered) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return;
  }
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, "refused system call " + std::to_string(SYS_getppid) + " (getppid)\n");
  // The rows before it are whole.
  EXPECT_TRUE(result.out.empty() || result.out.back() == '\n') << result.out;
}

}  // namespace
}  // namespace echoprobe::e2e
