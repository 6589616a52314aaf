/*
 * Checks the Landlock ruleset and the seccomp filter that confine the process, at three levels.
 * Filters are first interpreted in user space by RunFilter over hand-made seccomp_data, so that a
 * kill verdict can be compared without dying of it. Confine then runs against a fake that answers
 * as told and logs its calls, which pins Landlock before seccomp and the errors it may pass over.
 * Last, forked children confine themselves on the real kernel and report through exit status,
 * signal or a pipe, because confinement cannot be undone in the test process.
 */
#include "main/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace echoprobe {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kBuildArchitecture = AUDIT_ARCH_X86_64;
// A 32-bit system-call table with numbers of its own, which a 64-bit kernel may accept as well.
// Number 4 is write on i386 but stat on x86-64, so a filter has to look at the architecture before
// the number means anything.
constexpr std::uint32_t kForeignArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t kBuildArchitecture = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kForeignArchitecture = AUDIT_ARCH_ARM;
#endif

// Runs a classic BPF program over `data` as the kernel's seccomp does, for the instructions a
// system-call filter needs; an instruction outside them fails the test.
std::uint32_t RunFilter(const std::vector<sock_filter>& program, const seccomp_data& data) {
  std::uint32_t accumulator = 0;
  // Classic BPF jumps count from the next instruction, so adding jt or jf to `at` and letting the
  // loop's ++at follow gives the right target: a jump of 2 at instruction 3 goes on at 6.
  for (std::size_t at = 0; at < program.size(); ++at) {
    const sock_filter& instruction = program[at];
    switch (instruction.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // seccomp_data is 64 bytes long, so 60 is the highest offset a 4-byte word can be loaded
        // from.
        EXPECT_LE(instruction.k + sizeof accumulator, sizeof data) << "load past the data";
        // A filter sees the 64-bit arguments as 32-bit halves. args[i] starts at 16 + 8 * i, so on
        // these little-endian machines the low half of args[2] is at 32 and its high half at 36.
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&data) + instruction.k,
                    sizeof accumulator);
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        at += accumulator == instruction.k ? instruction.jt : instruction.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        // Both sides are unsigned, as in the kernel: a number with its top bit set compares as
        // large, not as negative.
        at += accumulator >= instruction.k ? instruction.jt : instruction.jf;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        accumulator &= instruction.k;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        // Unlike the AND above, this tests the bits and leaves the accumulator as it was for the
        // next instruction.
        at += (accumulator & instruction.k) != 0 ? instruction.jt : instruction.jf;
        break;
      case BPF_RET | BPF_K:
        return instruction.k;
      default:
        ADD_FAILURE() << "unexpected instruction " << instruction.code << " at " << at;
        return 0;
    }
  }
  // The kernel accepts only programs that end in a return. The 0 given back here is
  // SECCOMP_RET_KILL_THREAD, which equals neither of the verdicts the tests compare with.
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

// The process the filters are built for, and arguments that every checked call of the loop
// passes: SIGPIPE at that process for kill, a read-write mapping for mmap.
constexpr std::uint32_t kSelf = 4321;
// One array can serve both calls because kill reads the first two arguments and mmap takes its
// protection from the third; the other three stay zero.
constexpr std::array<std::uint64_t, 6> kLoopArguments{kSelf, SIGPIPE, PROT_READ | PROT_WRITE};

// Arguments left out are zero. For kill that means process 0, the caller's own group, so a bare
// Call(SYS_kill) is not one of the permitted ones.
seccomp_data Call(long number, std::uint32_t architecture = kBuildArchitecture,
                  std::array<std::uint64_t, 6> arguments = {}) {
  seccomp_data data{};
  data.nr = static_cast<int>(number);
  data.arch = architecture;
  std::copy(arguments.begin(), arguments.end(), data.args);
  return data;
}

bool Listed(long number) {
  const auto calls = LoopSystemCalls();
  return std::find(calls.begin(), calls.end(), number) != calls.end();
}

// Runs the listed calls with kLoopArguments, since kill and mmap pass only with the right
// arguments, and the remaining numbers with zeros, since for them the number alone must decide.
TEST(SystemCallFilter, AllowsTheLoopCallsAndKillsEveryOther) {
  const std::vector<sock_filter> program = SystemCallFilter(LoopSystemCalls(), kSelf);
  for (const int call : LoopSystemCalls()) {
    SCOPED_TRACE("call " + std::to_string(call));
    EXPECT_EQ(RunFilter(program, Call(call, kBuildArchitecture, kLoopArguments)),
              SECCOMP_RET_ALLOW);
  }
  // Every other number up to well past the table's end, and the calls an intruder wants most.
  for (long call = 0; call < 1024; ++call) {
    if (Listed(call)) continue;
    SCOPED_TRACE("call " + std::to_string(call));
    EXPECT_EQ(RunFilter(program, Call(call)), SECCOMP_RET_KILL_PROCESS);
  }
  // Checked against the list and not the filter: the loops above take their expectation from the
  // list, so a call wrongly added to it would pass them and is caught only here.
  for (const long call : {SYS_openat, SYS_socket, SYS_connect, SYS_execve, SYS_clone, SYS_ptrace,
                          SYS_mprotect, SYS_seccomp, SYS_landlock_restrict_self}) {
    EXPECT_FALSE(Listed(call)) << call;
  }
}

// Covers what the number alone does not settle: the architecture, the x32 bit and the arguments of
// mmap and kill.
TEST(SystemCallFilter, KillsCallsOfOtherArchitecturesAndExecutableMappings) {
  const std::vector<sock_filter> program = SystemCallFilter(LoopSystemCalls(), kSelf);
  struct Case {
    const char* name;
    seccomp_data data;
    std::uint32_t action;
  };
  // x32 calls report the same architecture as x86-64 ones and differ only by a high bit in the
  // number, so the architecture check cannot stop them. For mmap only the execute bit in the low
  // half of the protection counts, hence 1 << 32 passes. For kill, ~0 is -1, every process the
  // caller may signal, and 0 is its group; neither equals kSelf.
  const Case cases[] = {
      {"write", Call(SYS_write), SECCOMP_RET_ALLOW},
      {"write of another architecture", Call(SYS_write, kForeignArchitecture),
       SECCOMP_RET_KILL_PROCESS},
      {"the same number with no architecture", Call(SYS_write, 0), SECCOMP_RET_KILL_PROCESS},
#ifdef __X32_SYSCALL_BIT
      {"x32 write", Call(SYS_write | __X32_SYSCALL_BIT), SECCOMP_RET_KILL_PROCESS},
      {"x32 exit_group", Call(SYS_exit_group | __X32_SYSCALL_BIT), SECCOMP_RET_KILL_PROCESS},
#endif
      {"read-write mapping", Call(SYS_mmap, kBuildArchitecture, {0, 0, PROT_READ | PROT_WRITE}),
       SECCOMP_RET_ALLOW},
      {"executable mapping", Call(SYS_mmap, kBuildArchitecture, {0, 0, PROT_READ | PROT_EXEC}),
       SECCOMP_RET_KILL_PROCESS},
      {"flags in the high word are no executable mapping",
       Call(SYS_mmap, kBuildArchitecture, {0, 0, 1ULL << 32 | PROT_READ}), SECCOMP_RET_ALLOW},
      {"the broken-pipe signal at itself", Call(SYS_kill, kBuildArchitecture, {kSelf, SIGPIPE}),
       SECCOMP_RET_ALLOW},
      {"another signal", Call(SYS_kill, kBuildArchitecture, {kSelf, SIGKILL}),
       SECCOMP_RET_KILL_PROCESS},
      {"at another process", Call(SYS_kill, kBuildArchitecture, {kSelf + 1, SIGPIPE}),
       SECCOMP_RET_KILL_PROCESS},
      {"at every process", Call(SYS_kill, kBuildArchitecture, {~0ULL, SIGPIPE}),
       SECCOMP_RET_KILL_PROCESS},
      {"at its own group", Call(SYS_kill, kBuildArchitecture, {0, SIGPIPE}),
       SECCOMP_RET_KILL_PROCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunFilter(program, c.data), c.action);
  }
}

// Jump distances depend on how many calls are listed and which of them need an argument check, so
// an offset wrong by one could stay hidden with the real list.
TEST(SystemCallFilter, JumpsRightWhateverTheListAndItsOrder) {
  // The empty list, a plain call alone, a checked call alone, and checked calls ahead of plain
  // ones each put the allow and kill returns at other distances.
  const std::vector<std::vector<int>> lists = {
      {}, {SYS_write}, {SYS_mmap}, {SYS_kill, SYS_write}, {SYS_mmap, SYS_kill, SYS_write, SYS_read},
  };
  for (const std::vector<int>& list : lists) {
    SCOPED_TRACE("a list of " + std::to_string(list.size()));
    const std::vector<sock_filter> program = SystemCallFilter(list, kSelf);
    // SYS_openat is in none of the lists, so each of them has at least one call to refuse.
    for (const int call : {SYS_read, SYS_write, SYS_mmap, SYS_kill, SYS_openat}) {
      SCOPED_TRACE("call " + std::to_string(call));
      const bool listed = std::find(list.begin(), list.end(), call) != list.end();
      EXPECT_EQ(RunFilter(program, Call(call, kBuildArchitecture, kLoopArguments)),
                listed ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS);
    }
    // This and the next two are kills with every list: where the call is missing its number is
    // refused, and where it is listed its arguments are. Each has one wrong value, such as the
    // right signal at process 1 instead of kSelf.
    EXPECT_EQ(RunFilter(program, Call(SYS_kill, kBuildArchitecture, {kSelf, SIGTERM})),
              SECCOMP_RET_KILL_PROCESS);
    EXPECT_EQ(RunFilter(program, Call(SYS_kill, kBuildArchitecture, {1, SIGPIPE})),
              SECCOMP_RET_KILL_PROCESS);
    EXPECT_EQ(RunFilter(program, Call(SYS_mmap, kBuildArchitecture, {0, 0, PROT_EXEC})),
              SECCOMP_RET_KILL_PROCESS);
  }
}

// The masks must match the version exactly: a missing bit leaves a right unrestricted, and a bit
// the running kernel does not know makes it refuse the whole ruleset with EINVAL.
TEST(DenyAllRuleset, HandlesEveryRightOfTheVersion) {
  struct Case {
    int abi;
    LandlockRuleset ruleset;
  };
  // The masks grow by version: 0x1fff is bits 0 to 12, version 2 adds 0x2000, version 3 adds
  // 0x4000 and version 5 adds 0x8000. Version 7 adds no right, so its row equals that of version
  // 6.
  const Case cases[] = {
      {1, {0x1fff, 0, 0}},      // execute to make_sym
      {2, {0x3fff, 0, 0}},      // refer
      {3, {0x7fff, 0, 0}},      // truncate
      {4, {0x7fff, 0x3, 0}},    // TCP bind and connect
      {5, {0xffff, 0x3, 0}},    // device ioctl
      {6, {0xffff, 0x3, 0x3}},  // abstract unix sockets and signals
      {7, {0xffff, 0x3, 0x3}},  // audit flags only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("abi " + std::to_string(c.abi));
    EXPECT_EQ(DenyAllRuleset(c.abi), c.ruleset);
  }
}

// Stands in for the kernel: answers each call with the status it is told and records calls.
class FakeConfineSystem : public ConfineSystem {
 public:
  // Unless a test says otherwise, the kernel has version 6 and both steps succeed.
  std::expected<int, SystemStatus> abi = 6;
  SystemStatus restrict_status = 0;
  SystemStatus filter_status = 0;
  std::vector<std::string> calls;
  // Keeps its default value until RestrictSelf is called, so comparing it with {} shows that no
  // ruleset was handed over.
  LandlockRuleset ruleset;

  std::expected<int, SystemStatus> LandlockAbi() override {
    calls.push_back("abi");
    return abi;
  }
  SystemStatus RestrictSelf(const LandlockRuleset& given) override {
    calls.push_back("landlock");
    ruleset = given;
    return restrict_status;
  }
  SystemStatus InstallFilter(std::span<const sock_filter> program) override {
    calls.push_back("seccomp");
    // Only emptiness is checked here; what the program decides is left to the RunFilter tests.
    EXPECT_FALSE(program.empty());
    return filter_status;
  }
};

// Every case must end in success. ENOSYS, EOPNOTSUPP and EPERM from the version query skip the
// Landlock step, and ENOSYS and EPERM from the filter are passed over, so one mechanism can still
// work without the other.
TEST(Confine, RestrictsLandlockFirstAndGoesOnWithoutWhatTheKernelLacks) {
  constexpr Confinement kAll{};
  // The first flag takes the file rights and the second installs the filter. With the first off,
  // Landlock still takes the TCP and scope rights, as the {0, 0x3, 0x3} below shows.
  constexpr Confinement kNoFiles{false, true};
  constexpr Confinement kSanitizer{false, false};
  struct Case {
    const char* name;
    std::expected<int, SystemStatus> abi;
    SystemStatus filter_status;
    Confinement what;
    std::vector<std::string> calls;
    LandlockRuleset ruleset;  // what Landlock was given
  };
  // In the last row nothing is left to restrict: version 3 knows only file rights and those are
  // not wanted. RestrictSelf must then not be called at all, since the kernel refuses an empty
  // ruleset.
  const Case cases[] = {
      {"both", 6, 0, kAll, {"abi", "landlock", "seccomp"}, DenyAllRuleset(6)},
      {"no landlock call", std::unexpected(ENOSYS), 0, kAll, {"abi", "seccomp"}, {}},
      {"landlock switched off", std::unexpected(EOPNOTSUPP), 0, kAll, {"abi", "seccomp"}, {}},
      {"landlock refused by a filter around the process",
       std::unexpected(EPERM),
       0,
       kAll,
       {"abi", "seccomp"},
       {}},
      {"seccomp refused by a filter around the process",
       6,
       EPERM,
       kAll,
       {"abi", "landlock", "seccomp"},
       DenyAllRuleset(6)},
      {"no seccomp call", 6, ENOSYS, kAll, {"abi", "landlock", "seccomp"}, DenyAllRuleset(6)},
      {"neither", std::unexpected(ENOSYS), ENOSYS, kAll, {"abi", "seccomp"}, {}},
      {"files kept", 6, 0, kNoFiles, {"abi", "landlock", "seccomp"}, {0, 0x3, 0x3}},
      {"sanitizer build", 4, 0, kSanitizer, {"abi", "landlock"}, {0, 0x3, 0}},
      {"sanitizer build, no TCP rights to take", 3, 0, kSanitizer, {"abi"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConfineSystem system;
    system.abi = c.abi;
    system.filter_status = c.filter_status;
    EXPECT_EQ(Confine(system, c.what), Result<>{});
    EXPECT_EQ(system.calls, c.calls);
    EXPECT_EQ(system.ruleset, c.ruleset);
  }
}

// An error stops Confine at once, so the logged calls end with the mechanism the text names. EPERM
// is fatal when it comes from RestrictSelf, although the version query may return it without harm.
TEST(Confine, NamesTheMechanismThatFailed) {
  struct Case {
    const char* name;
    std::expected<int, SystemStatus> abi;
    SystemStatus restrict_status;
    SystemStatus filter_status;
    const char* text;
    std::vector<std::string> calls;
  };
  // A missing no_new_privs shows as EPERM from Landlock but as EACCES from seccomp, hence the two
  // different texts for it.
  const Case cases[] = {
      {"asking the version",
       std::unexpected(EINVAL),
       0,
       0,
       "confining: landlock: invalid argument",
       {"abi"}},
      {"restricting without no_new_privs",
       6,
       EPERM,
       0,
       "confining: landlock: operation not permitted",
       {"abi", "landlock"}},
      {"a ruleset the kernel refuses",
       6,
       EINVAL,
       0,
       "confining: landlock: invalid argument",
       {"abi", "landlock"}},
      {"a filter the kernel refuses",
       6,
       0,
       EINVAL,
       "confining: seccomp: invalid argument",
       {"abi", "landlock", "seccomp"}},
      {"a filter without no_new_privs",
       6,
       0,
       EACCES,
       "confining: seccomp: permission denied",
       {"abi", "landlock", "seccomp"}},
      {"a filter too long",
       6,
       0,
       ENOMEM,
       "confining: seccomp: cannot allocate memory",
       {"abi", "landlock", "seccomp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConfineSystem system;
    system.abi = c.abi;
    system.restrict_status = c.restrict_status;
    system.filter_status = c.filter_status;
    EXPECT_EQ(Confine(system, Confinement{}), std::unexpected(Error(c.text)));
    EXPECT_EQ(system.calls, c.calls);
  }
}

// ---- A child process confined on the real kernel ----

// The child's exit status when it could not confine itself.
constexpr int kConfineFailed = 101;

// How a child ended: its exit status, or the signal that ended it.
struct Ending {
  // When the fork or the wait fails, both keep these values. No real exit status is -1, so neither
  // a test that expects 0 nor one that expects a signal passes by accident.
  int exit_status = -1;
  int signal = 0;
};

// Forks a child that sets no_new_privs, confines itself as `what` says and exits with what
// `body` returns; `body` must make only raw system calls.
Ending RunConfined(Confinement what, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    // A child killed by the filter would otherwise leave a core dump behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A body may raise the broken-pipe signal at itself, as the loop does.
    signal(SIGPIPE, SIG_IGN);
    LinuxConfineSystem system;
    // no_new_privs comes first because without it the kernel refuses both Landlock and the filter
    // to an unprivileged process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !Confine(system, what)) {
      _exit(kConfineFailed);
    }
    // The call itself: a sanitizer's _exit makes calls of its own first.
    syscall(SYS_exit_group, body());
    _exit(kConfineFailed);  // not reached
  }
  Ending ending;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return ending;
  // Only one of the two applies: a child killed by the filter has its signal set and keeps an exit
  // status of -1.
  if (WIFEXITED(status)) ending.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
  return ending;
}

// The running kernel's Landlock version, or 0 without one.
int KernelLandlockAbi() {
  LinuxConfineSystem system;
  return system.LandlockAbi().value_or(0);
}

// The errno of a call that returned -1, or 0 when it succeeded.
int ErrorOf(long result) { return result < 0 ? errno : 0; }

// The child tries each action and sends back the errors as one line. With EACCES 13 and EPERM 1,
// version 6 gives "13 13 13 13 1", version 4 "13 13 13 13 -" and version 3 "13 13 13 - -".
TEST(ConfinedProcess, IsRefusedEveryFileTcpAndSignalsOutside) {
  const int abi = KernelLandlockAbi();
  if (abi == 0) GTEST_SKIP() << "the kernel has no Landlock (or it is switched off at boot)";
  int results[2] = {-1, -1};
  ASSERT_EQ(pipe(results), 0);
  // Taken before the fork, because the target has to lie outside the child's Landlock domain;
  // signals within the domain stay allowed.
  const pid_t parent = getpid();
  // Landlock alone, so that refused calls come back with their error instead of a kill.
  const Ending ending = RunConfined(Confinement{true, false}, [&] {
    const std::string text =
        std::to_string(ErrorOf(syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY))) + " " +
        std::to_string(ErrorOf(syscall(SYS_openat, AT_FDCWD, "/tmp", O_RDWR | O_TMPFILE, 0600))) +
        " " + std::to_string(ErrorOf(syscall(SYS_mkdirat, AT_FDCWD, "/tmp/confined", 0700)));
    std::string net = " -";
    // TCP rights begin with version 4. Landlock refuses the connect before anything is sent, so no
    // listener is needed: a call let through would give ECONNREFUSED instead of EACCES.
    if (abi >= 4) {
      const int tcp = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(9);
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      net = " " + std::to_string(ErrorOf(syscall(SYS_connect, tcp, &local, sizeof local)));
    }
    std::string signal = " -";
    // Signal 0 only asks for permission, so the parent receives nothing even if the call is let
    // through.
    if (abi >= 6) signal = " " + std::to_string(ErrorOf(syscall(SYS_kill, parent, 0)));
    const std::string line = text + net + signal;
    // Five results do not fit in an exit status. The pipe was opened before confinement, and
    // Landlock does not take back descriptors already open.
    return syscall(SYS_write, results[1], line.data(), line.size()) < 0 ? 1 : 0;
  });
  // While the parent holds a write end, a child that wrote nothing would leave the read below
  // waiting for ever.
  close(results[1]);
  char buffer[128] = {};
  const ssize_t got = read(results[0], buffer, sizeof buffer - 1);
  close(results[0]);
  EXPECT_EQ(ending.exit_status, 0) << "signal " << ending.signal;
  ASSERT_GT(got, 0);
  const std::string expected = std::to_string(EACCES) + " " + std::to_string(EACCES) + " " +
                               std::to_string(EACCES) +
                               (abi >= 4 ? " " + std::to_string(EACCES) : " -") +
                               (abi >= 6 ? " " + std::to_string(EPERM) : " -");
  // Order: open a directory, create a file, make a directory, connect TCP, signal the parent.
  EXPECT_EQ(std::string(buffer), expected);
}

// The filter decides before the kernel looks at the arguments, so even calls that would fail, such
// as setsockopt with a null option, must end in a kill.
TEST(ConfinedProcess, IsKilledOnAnyCallOutsideTheLoop) {
  struct Case {
    const char* name;
    std::function<long()> call;
  };
  // The mapping and the two kill cases use listed numbers and are refused for one argument each.
  // The first kill asks for its own process ID inside the child, so that only the signal is wrong.
  const Case cases[] = {
      {"openat", [] { return syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY); }},
      {"socket", [] { return syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0); }},
      {"setsockopt", [] { return syscall(SYS_setsockopt, 0, SOL_SOCKET, SO_DEBUG, nullptr, 0); }},
      {"execve",
       [] {
         const char* argv[] = {"/bin/true", nullptr};
         return syscall(SYS_execve, argv[0], argv, nullptr);
       }},
      {"mprotect", [] { return syscall(SYS_mprotect, nullptr, 0, PROT_READ); }},
      {"executable mapping",
       [] {
         return syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
       }},
#ifdef __X32_SYSCALL_BIT
      {"x32 getpid", [] { return syscall(SYS_getpid | __X32_SYSCALL_BIT); }},
#endif
      {"kill with another signal", [] { return syscall(SYS_kill, syscall(SYS_getpid), SIGTERM); }},
      // A process ID above any the kernel hands out: if the call went through, nobody got it.
      {"kill at another process", [] { return syscall(SYS_kill, 0x3ffffff0, SIGPIPE); }},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ending ending = RunConfined(Confinement{}, [&] {
      // The result does not matter: a call that returns at all leads to exit status 0 and no
      // signal, which fails the case.
      c.call();
      return 0;
    });
    EXPECT_EQ(ending.signal, SIGSYS) << "exit status " << ending.exit_status;
  }
}

// Makes the loop's calls one after another under the full confinement. A call that fails ends the
// child with its step number, and a call that is killed leaves the earlier names in the pipe.
TEST(ConfinedProcess, KeepsEveryCallOfTheLoop) {
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_fds), 0);
  int pair[2] = {-1, -1};
  // Both ends are opened here because socket calls are killed once the child is confined.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  // Standard output as a file, opened before confinement as a shell's redirection is.
  const int file = open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Each step writes its name first, so that a kill shows where it came.
  const Ending ending = RunConfined(Confinement{}, [&] {
    int step = 0;
    auto next = [&](const char* name) {
      ++step;
      return syscall(SYS_write, pipe_fds[1], name, std::strlen(name)) > 0;
    };
    timespec now{};
    // Made as raw calls, since the library usually reads these clocks without entering the kernel
    // and the filter would not be exercised.
    if (!next("clock_gettime ") || syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0 ||
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0)
      return step;
    unsigned char uuid[16];
    if (!next("getrandom ") || syscall(SYS_getrandom, uuid, sizeof uuid, 0) != sizeof uuid)
      return step;
    char request[] = "request";
    iovec data{request, 7};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    // The 7 bytes sent here make pair[1] readable, so ppoll reports one descriptor and the
    // non-blocking recvmsg gets the same 7 bytes.
    if (!next("sendmsg ") || syscall(SYS_sendmsg, pair[0], &header, 0) != 7) return step;
    pollfd watched{pair[1], POLLIN, 0};
    // One millisecond, so that a lost message ends the step instead of hanging the test.
    const timespec soon{0, 1'000'000};
    if (!next("ppoll ") || syscall(SYS_ppoll, &watched, 1, &soon, nullptr, 0) != 1) return step;
    char reply[16];
    iovec space{reply, sizeof reply};
    header.msg_iov = &space;
    if (!next("recvmsg ") || syscall(SYS_recvmsg, pair[1], &header, MSG_DONTWAIT) != 7) return step;
    if (!next("clock_nanosleep ") ||
        syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &soon, nullptr) != 0)
      return step;
    // The raw call returns the current break, an address, and not the 0 or -1 of the library
    // function.
    if (!next("brk ") || syscall(SYS_brk, 0) <= 0) return step;
    const long block = syscall(SYS_mmap, nullptr, 1 << 20, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!next("mmap ") || block == -1) return step;
    if (!next("munmap ") || syscall(SYS_munmap, block, 1 << 20) != 0) return step;
    struct stat status{};
    // An empty path with AT_EMPTY_PATH asks about the descriptor itself, so no file name is looked
    // up.
    if (!next("newfstatat ") || syscall(SYS_newfstatat, file, "", &status, AT_EMPTY_PATH) != 0 ||
        !S_ISREG(status.st_mode))
      return step;
    if (!next("lseek ") || syscall(SYS_lseek, file, 0, SEEK_CUR) != 0) return step;
    if (!next("ftruncate ") || syscall(SYS_ftruncate, file, 0) != 0) return step;
    // RunConfined ignores SIGPIPE, so the child survives its own signal and the call returns 0.
    if (!next("getpid kill ") || syscall(SYS_kill, syscall(SYS_getpid), SIGPIPE) != 0) return step;
    if (!next("close ") || syscall(SYS_close, file) != 0) return step;
    // RunConfined makes the call itself after the body returns; if that is what gets killed, this
    // name is the last one in the pipe.
    next("exit_group");
    return 0;
  });
  close(pipe_fds[1]);
  std::string steps;
  char buffer[256];
  // read returns 0 only when every write end is closed. The child has ended and the parent closed
  // its own above, so the loop stops after the last name.
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    steps.append(buffer, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  close(pair[0]);
  close(pair[1]);
  close(file);
  EXPECT_EQ(ending.exit_status, 0) << "signal " << ending.signal << " after: " << steps;
  EXPECT_EQ(ending.signal, 0) << "after: " << steps;
}

}  // namespace
}  // namespace echoprobe
