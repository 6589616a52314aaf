#include "echo/log.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace echoprobe {
namespace {

TEST(FormatLogLine, WritesLocalDateTimeLevelAndMessage) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  EXPECT_EQ(FormatLogLine(local, "sending packet: x"),
            "2026/01/02 03:04:05 FATAL: sending packet: x\n");
}

// What a child wrote to its standard error, and whether it exited with status 0.
struct ChildOutput {
  std::string text;
  bool exited_cleanly = false;
};

// Runs `body` in a child whose standard error is a pipe; the child exits when it returns.
ChildOutput InChild(const std::function<void()>& body) {
  int ends[2] = {-1, -1};
  if (pipe(ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], STDERR_FILENO);
    close(ends[0]);
    close(ends[1]);
    body();
    // Straight to the kernel: a sanitizer's runtime would make calls of its own on _exit.
    syscall(SYS_exit_group, 0);
  }
  close(ends[1]);
  ChildOutput output;
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0; (got = read(ends[0], buffer.data(), buffer.size())) > 0;)
    output.text.append(buffer.data(), static_cast<std::size_t>(got));
  close(ends[0]);
  int status = 0;
  output.exited_cleanly = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0;
  return output;
}

void SetZone(const std::optional<std::string>& zone) {
  if (zone) {
    setenv("TZ", zone->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

// Kills the calling process on any system call but a write, the end of the process and the
// calls of the memory allocator: what the log line may make once the probe is confined.
bool AllowOnlyWritesAndMemory() {
  // 32-bit ARM has no mmap call, only mmap2, which its C library's allocator uses instead.
#ifdef SYS_mmap
  constexpr std::uint32_t kMap = SYS_mmap;
#else
  constexpr std::uint32_t kMap = SYS_mmap2;
#endif
  constexpr std::uint32_t kAllowed[] = {SYS_write, SYS_exit_group, SYS_exit,
                                        SYS_brk,   kMap,           SYS_munmap};
  std::array<sock_filter, 2 + std::size(kAllowed) + 2> program{};
  std::size_t at = 0;
  program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (std::size_t i = 0; i < std::size(kAllowed); ++i) {
    const auto to_allow = static_cast<std::uint8_t>(std::size(kAllowed) - i);
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAllowed[i], to_allow, 0);
  }
  program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const sock_fprog filter{static_cast<unsigned short>(at), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Instants across the changes of the zones below, before 1970, past 2038 and at the edges of
// a second, as whole seconds and the nanoseconds after them.
struct Instant {
  std::int64_t seconds;
  std::int64_t nanoseconds;
};
constexpr Instant kInstants[] = {
    {0, 0},
    {-1, 999'999'999},             // a nanosecond before 1970
    {-2'208'988'800, 0},           // 1900/01/01
    {1'711'846'799, 999'999'999},  // 2024/03/31 00:59:59.999999999 UTC
    {1'711'846'800, 0},
    {1'729'990'799, 0},  // 2024/10/27 00:59:59 UTC
    {1'729'990'800, 0},
    {1'699'164'000, 0},            // 2023/11/05 06:00 UTC, North America's change
    {2'147'483'648, 500'000'000},  // a second past int32
    {4'107'542'400, 0},            // 2100/03/01
    {9'200'000'000, 0},            // 2261
};

// The C library's own reading of `zone` for every instant, formatted by strftime, in a
// process that did nothing else: the oracle.
std::string OracleLines(const std::optional<std::string>& zone) {
  return InChild([&] {
           SetZone(zone);
           for (const Instant& instant : kInstants) {
             const auto seconds = static_cast<time_t>(instant.seconds);
             std::array<char, 64> text{};
             std::strftime(text.data(), text.size(), "%Y/%m/%d %H:%M:%S FATAL: x\n",
                           localtime(&seconds));
             if (write(STDERR_FILENO, text.data(), std::strlen(text.data())) < 0) _exit(1);
           }
         })
      .text;
}

TEST(LogError, StampsTheLocalTimeOfEveryZoneFormTheCLibraryTakes) {
  // Each is read once, at tzset(), before a filter that lets no file be opened; TZ is
  // changed afterwards, and the lines must still follow the zone read then.
  const std::optional<std::string> zones[] = {
      "Europe/Berlin",
      ":America/St_Johns",
      "/usr/share/zoneinfo/Australia/Lord_Howe",
      ":/usr/share/zoneinfo/America/New_York",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "<+0530>-5:30",
      "EST5EDT",
      "NST3:30NDT,M3.2.0/0:01,M11.1.0/0:01",
      "ABC25",                       // an offset past 24 h
      "ABC5:99:99",                  // minutes and seconds past 59
      "EST5EDT,M3.2.0/200,M11.1.0",  // a change past 167 h
      "EST5EDT,M13.1.0,M11.1.0",     // no thirteenth month
      "",
      "No/Such_Zone",
      std::nullopt,
  };
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone ? "TZ=" + *zone : "TZ unset");
    const ChildOutput logged = InChild([&] {
      SetZone(zone);
      tzset();
      setenv("TZ", "UTC0", 1);
      if (!AllowOnlyWritesAndMemory()) _exit(1);
      for (const Instant& instant : kInstants)
        LogError(instant.seconds * kNanosecondsPerSecond + instant.nanoseconds, Error("x"));
    });
    EXPECT_TRUE(logged.exited_cleanly);
    EXPECT_EQ(logged.text, OracleLines(zone));
  }
}

}  // namespace
}  // namespace echoprobe
