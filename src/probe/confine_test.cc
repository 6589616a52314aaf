/*
 * Checks the confinement on three levels. The filter and table tests work on data alone: a seccomp
 * program is built from rules and interpreted against made-up calls, so one process can try
 * refused calls without ending. The Confine tests put a recording fake in the kernel's place and
 * compare which mechanisms were asked, in what order and with what outcome. The last group forks a
 * child for each trial, because a process cannot shed Landlock or seccomp again; the child
 * confines itself on the real kernel and makes raw calls, and the parent judges it by its ending
 * and its standard error.
 */
#include "probe/confine.h"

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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/output.h"
#include "testing/seccomp_filter.h"

namespace echoprobe {
namespace {

// The action of `program` for `data`; a program the interpreter cannot run fails the test.
std::uint32_t RunFilter(const std::vector<sock_filter>& program, const seccomp_data& data) {
  const std::optional<std::uint32_t> action = RunSeccompFilter(program, data);
  EXPECT_TRUE(action.has_value()) << "an instruction outside a filter's, or a load past the data";
  // Zero is SECCOMP_RET_KILL_THREAD, which is neither the allow nor the trap the tests expect, so
  // a program that could not run also fails the comparison made by the caller.
  return action.value_or(0);
}

// The process and the socket the filters are built for.
constexpr std::uint32_t kSelf = 4321;
// Differs from descriptors 0, 1 and 2, so a check pinned to the socket cannot pass by matching a
// standard stream.
constexpr std::uint32_t kSocket = 7;
constexpr FilterSubjects kSubjects{kSelf, kSocket};

// This architecture's calls for what the loop does where the C library's choice varies.
#if defined(__arm__)
constexpr long kMap = SYS_mmap2;
constexpr long kStat = SYS_fstat64;
// _llseek takes the offset in two halves and a result pointer before the origin, so the raw seek
// further down passes five arguments in that order. The descriptor comes first in both calls,
// which is all the filter cases look at.
constexpr long kSeek = SYS__llseek;
constexpr long kTruncate = SYS_ftruncate64;
constexpr long kPathStat = SYS_fstatat64;
constexpr std::string_view kPathStatName = "fstatat64";
#else
// mmap counts its offset in bytes and mmap2 in pages, but both have the protection as argument 2
// and the flags as argument 3, so the same cases serve either.
constexpr long kMap = SYS_mmap;
constexpr long kStat = SYS_fstat;
constexpr long kSeek = SYS_lseek;
constexpr long kTruncate = SYS_ftruncate;
constexpr long kPathStat = SYS_newfstatat;
constexpr std::string_view kPathStatName = "newfstatat";
#endif

using Arguments = std::array<std::uint64_t, 6>;

// Builds what the kernel hands a filter for one call. The arguments are 64-bit words even where
// the call takes an int, so a case can fill the high half. A shorter list leaves the rest zero:
// {1} is a first argument of 1 and five zeros.
seccomp_data CallOf(long number, std::uint32_t architecture, Arguments arguments = {}) {
  seccomp_data data{};
  data.nr = static_cast<int>(number);
  data.arch = architecture;
  std::copy(arguments.begin(), arguments.end(), data.args);
  return data;
}

seccomp_data Call(long number, Arguments arguments = {}) {
  return CallOf(number, kBuildArchitecture, arguments);
}

// Arguments that pass every check of `rule` for kSubjects.
Arguments Passing(const CallRule& rule) {
  Arguments arguments{};
  for (std::size_t c = 0; c < rule.check_count; ++c) {
    const ArgumentCheck& check = rule.checks[c];
    const std::uint32_t value = check.operand == Operand::kSelf     ? kSelf
                                : check.operand == Operand::kSocket ? kSocket
                                                                    : check.value;
    // A check on the socket with mask ~0U gives 7 here. Bits outside the mask stay zero. Two
    // checks of one argument would leave only the later value, so the checks of a rule have to
    // look at different arguments for this to work.
    arguments[check.argument] = value & check.mask;
  }
  return arguments;
}

// Looks at the number alone: a call counts as listed even if its rules allow it only with certain
// arguments.
bool Listed(long number) {
  const auto rules = LoopCallRules();
  return std::any_of(rules.begin(), rules.end(),
                     [number](const CallRule& rule) { return rule.call == number; });
}

// The flags of the map that the cases below expect to pass. Both are needed: a private map of a
// file lacks the second, a shared anonymous one the first, and both of those must trap.
constexpr std::uint64_t kAnonymous = MAP_PRIVATE | MAP_ANONYMOUS;

// Goes through the real rules from both sides: each rule gets arguments made from its own checks
// and must be allowed, and each number from 0 to 1023 without a rule must trap. Listed calls with
// wrong arguments are left to the next test.
TEST(SystemCallFilter, AllowsTheLoopCallsAndTrapsEveryOther) {
  const std::vector<sock_filter> program = SystemCallFilter(LoopCallRules(), kSubjects);
  ASSERT_FALSE(program.empty());
  for (const CallRule& rule : LoopCallRules()) {
    SCOPED_TRACE("call " + std::to_string(rule.call) + " " +
                 std::string(SystemCallName(rule.call)));
    // A listed call can still be refused for its arguments, such as a write to descriptor 0, so it
    // needs a name for the line that reports it.
    EXPECT_NE(SystemCallName(rule.call), kUnknownCall);
    EXPECT_EQ(RunFilter(program, Call(rule.call, Passing(rule))), SECCOMP_RET_ALLOW);
  }
  // Every other number up to well past the table's end, and the calls an intruder wants most.
  for (long call = 0; call < 1024; ++call) {
    // With all arguments zero, a rule without checks would allow the call, so no single answer
    // holds for listed numbers.
    if (Listed(call)) continue;
    SCOPED_TRACE("call " + std::to_string(call));
    EXPECT_EQ(RunFilter(program, Call(call)), SECCOMP_RET_TRAP);
  }
  // The sweep skips whatever has a rule, so it would pass over one of these calls if somebody
  // added it. Naming them makes such a rule fail the test.
  for (const long call : std::initializer_list<long>{
           SYS_openat, SYS_socket, SYS_connect, SYS_execve, SYS_clone, SYS_ptrace, SYS_mprotect,
           SYS_seccomp, SYS_landlock_restrict_self, SYS_statx, kPathStat, SYS_rt_sigaction,
           SYS_rt_sigprocmask, SYS_rt_sigreturn}) {
    EXPECT_FALSE(Listed(call)) << call;
  }
}

// Most cases sit next to an allowed call and change one thing about it: the descriptor, a flag,
// the signal or the target. For kill the target matters as much as the signal, since 0 means the
// caller's whole group, and ~0ULL, whose low 32 bits are those of -1, means every process it may
// signal.
TEST(SystemCallFilter, ChecksTheArgumentsWhereTheLoopsUseIsNarrow) {
  const std::vector<sock_filter> program = SystemCallFilter(LoopCallRules(), kSubjects);
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  // A trap skips the call and raises SIGSYS, which gives the process's own handler the chance to
  // report the call before it ends.
  constexpr std::uint32_t kTrap = SECCOMP_RET_TRAP;
  struct Case {
    const char* name;
    // The whole record and not just a number, so that a case can also vary the architecture.
    seccomp_data data;
    std::uint32_t action;
  };
  // The high-word cases fix which half of an argument counts. 1ULL << 32 | 3 holds 1 above and 3
  // below, so a filter that loaded the upper half would take it for standard output and allow it.
  // The map with 1ULL << 32 | PROT_READ is the reverse: its low half is a plain PROT_READ, and the
  // bit above must not get it refused.
  const Case cases[] = {
      {"write to standard output", Call(SYS_write, {1}), kAllow},
      {"write to standard error", Call(SYS_write, {2}), kAllow},
      {"write to standard input", Call(SYS_write, {0}), kTrap},
      {"write to the socket", Call(SYS_write, {kSocket}), kTrap},
      {"write to 1 in the high word too", Call(SYS_write, {1ULL << 32 | 3}), kTrap},
      {"write of another architecture", CallOf(SYS_write, kForeignArchitecture, {1}), kTrap},
      {"the same number with no architecture", CallOf(SYS_write, 0, {1}), kTrap},
#ifdef __X32_SYSCALL_BIT
      {"x32 write", Call(SYS_write | __X32_SYSCALL_BIT, {1}), kTrap},
      {"x32 exit_group", Call(SYS_exit_group | __X32_SYSCALL_BIT), kTrap},
#endif
      {"stat of standard output", Call(kStat, {1}), kAllow},
      {"stat of standard error", Call(kStat, {2}), kTrap},
      {"stat of a path", Call(kPathStat, {static_cast<std::uint64_t>(AT_FDCWD)}), kTrap},
      {"statx of standard output", Call(SYS_statx, {1, 0, AT_EMPTY_PATH}), kTrap},
      {"seek on standard output", Call(kSeek, {1}), kAllow},
      {"seek on the socket", Call(kSeek, {kSocket}), kTrap},
      {"truncation of standard output", Call(kTruncate, {1}), kAllow},
      {"truncation of standard error", Call(kTruncate, {2}), kTrap},
      {"sendmsg on the socket", Call(SYS_sendmsg, {kSocket}), kAllow},
      {"sendmsg on standard output", Call(SYS_sendmsg, {1}), kTrap},
      {"recvmsg on the socket", Call(SYS_recvmsg, {kSocket}), kAllow},
      {"recvmsg on standard input", Call(SYS_recvmsg, {0}), kTrap},
      {"private anonymous map", Call(kMap, {0, 0, PROT_READ | PROT_WRITE, kAnonymous}), kAllow},
      {"executable map", Call(kMap, {0, 0, PROT_READ | PROT_EXEC, kAnonymous}), kTrap},
      {"flags in the high word are no executable map",
       Call(kMap, {0, 0, 1ULL << 32 | PROT_READ, kAnonymous}), kAllow},
      {"shared map of standard output", Call(kMap, {0, 0, PROT_WRITE, MAP_SHARED, 1}), kTrap},
      {"shared anonymous map", Call(kMap, {0, 0, PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS}), kTrap},
      {"validated shared map", Call(kMap, {0, 0, PROT_WRITE, MAP_SHARED_VALIDATE, 1}), kTrap},
      {"private map of a file", Call(kMap, {0, 0, PROT_READ, MAP_PRIVATE, 1}), kTrap},
      {"the broken-pipe signal at itself", Call(SYS_kill, {kSelf, SIGPIPE}), kAllow},
      {"another signal", Call(SYS_kill, {kSelf, SIGKILL}), kTrap},
      {"at another process", Call(SYS_kill, {kSelf + 1, SIGPIPE}), kTrap},
      {"at every process", Call(SYS_kill, {~0ULL, SIGPIPE}), kTrap},
      {"at its own group", Call(SYS_kill, {0, SIGPIPE}), kTrap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunFilter(program, c.data), c.action);
  }
}

// Jumps in a classic BPF program count instructions forward from the jump, so their targets move
// with the number of rules and checks in between. Small lists of different length and order, the
// empty one included, show offsets that happen to be right only for the real table.
TEST(SystemCallFilter, JumpsRightWhateverTheRulesAndTheirOrder) {
  const CallRule write_out{SYS_write, 1, {ArgumentCheck{0, ~0U, 1}}};
  const CallRule write_err{SYS_write, 1, {ArgumentCheck{0, ~0U, 2}}};
  const CallRule read{SYS_read, 0, {}};
  // The first check leaves its value at 0 because the operand supplies the process; the second
  // compares with the fixed signal. Both must hold, which makes this the one rule here with two
  // checks.
  const CallRule kill{
      SYS_kill, 2, {ArgumentCheck{0, ~0U, 0, Operand::kSelf}, ArgumentCheck{1, ~0U, SIGPIPE}}};
  const CallRule send{SYS_sendmsg, 1, {ArgumentCheck{0, ~0U, 0, Operand::kSocket}}};
  // The two write rules stand side by side wherever both occur, in either order, as CallRule
  // requires of rules for one call.
  const std::vector<std::vector<CallRule>> lists = {
      {},
      {read},
      {write_out},
      {write_out, write_err},
      {kill, write_out, write_err, read},
      {send, read, write_err, write_out, kill},
  };
  for (const std::vector<CallRule>& list : lists) {
    SCOPED_TRACE("a list of " + std::to_string(list.size()));
    const std::vector<sock_filter> program = SystemCallFilter(list, kSubjects);
    // Compares the call and the value of the first check, which is enough to tell write_out from
    // write_err. A rule without checks can be compared too, since the array always has two
    // elements and unused ones are zero.
    const auto has = [&list](const CallRule& rule) {
      return std::any_of(list.begin(), list.end(), [&rule](const CallRule& listed) {
        return listed.call == rule.call && listed.checks[0].value == rule.checks[0].value;
      });
    };
    struct Probe {
      CallRule rule;
      Arguments arguments;
      // False marks arguments that the probe's own rule turns down, so the call must trap whether
      // the rule is listed or not.
      bool allowed_when_listed;
    };
    const Probe probes[] = {
        {read, {}, true},
        {write_out, {1}, true},
        {write_err, {2}, true},
        {write_out, {0}, false},
        {kill, {kSelf, SIGPIPE}, true},
        {kill, {kSelf, SIGTERM}, false},
        {kill, {1, SIGPIPE}, false},
        {send, {kSocket}, true},
        {send, {kSocket + 1}, false},
    };
    for (const Probe& probe : probes) {
      SCOPED_TRACE(std::string(SystemCallName(probe.rule.call)) + " " +
                   std::to_string(probe.arguments[0]));
      // In the list with write_out alone, a write to 2 belongs to write_err, which is absent, so a
      // trap is expected although the call number itself has a rule.
      EXPECT_EQ(
          RunFilter(program, Call(probe.rule.call, probe.arguments)),
          has(probe.rule) && probe.allowed_when_listed ? SECCOMP_RET_ALLOW : SECCOMP_RET_TRAP);
    }
    // openat is in none of the lists, so it must match nothing and trap, also when there are no
    // rules at all.
    EXPECT_EQ(RunFilter(program, Call(SYS_openat)), SECCOMP_RET_TRAP);
  }
}

TEST(FormatRefusedCall, NamesTheCallByNumberAndName) {
  struct Case {
    long number;
    bool native;
    std::string line;
  };
  // openat appears twice: as a foreign call it keeps its number but loses its name, because the
  // number may mean another call there. The last case is call 1 with bit 30 set, 1073741824 + 1;
  // it must be reported as it came, not stripped to 1 and given that call's name.
  const Case cases[] = {
      {SYS_openat, true, "refused system call " + std::to_string(SYS_openat) + " (openat)\n"},
      {kPathStat, true,
       "refused system call " + std::to_string(kPathStat) + " (" + std::string(kPathStatName) +
           ")\n"},
      {SYS_rt_sigaction, true,
       "refused system call " + std::to_string(SYS_rt_sigaction) + " (rt_sigaction)\n"},
      {SYS_write, true, "refused system call " + std::to_string(SYS_write) + " (write)\n"},
      {99999, true, "refused system call 99999 (unknown)\n"},
      {SYS_openat, false, "refused system call " + std::to_string(SYS_openat) + " (unknown)\n"},
      {-1, true, "refused system call -1 (unknown)\n"},
      {0x4000'0000 | 1, true, "refused system call 1073741825 (unknown)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::array<char, 96> line{};
    const std::size_t length = FormatRefusedCall(c.number, c.native, line);
    // The string is cut at the returned length, so a wrong length fails even when the bytes are
    // right.
    EXPECT_EQ(std::string(line.data(), length), c.line);
  }
}

// The kernel turns down a ruleset with bits its version does not know, so each version must get
// exactly its own rights and no more. A version newer than the last one with new rights keeps the
// same set, as 7 does after 6.
TEST(DenyAllRuleset, HandlesEveryRightOfTheVersion) {
  struct Case {
    int abi;
    LandlockRuleset ruleset;
  };
  // Version 1 has thirteen filesystem rights, bits 0 to 12, which makes 0x1fff. Versions 2, 3 and
  // 5 each add the next bit: 0x3fff, 0x7fff and 0xffff.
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
  std::expected<int, SystemStatus> abi = 6;
  SystemStatus restrict_status = 0;
  SystemStatus filter_status = 0;
  // Kept in order of arrival and compared whole, so a call too many, too few or out of turn fails
  // the test.
  std::vector<std::string> calls;
  // Stays all zero unless RestrictSelf is called, which is what the cases without a Landlock step
  // expect with {}.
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
    EXPECT_FALSE(program.empty());
    return filter_status;
  }
};

// The order is essential: the filter has no rule for landlock_restrict_self, so with seccomp
// installed first the Landlock step would end the process.
TEST(Confine, RestrictsLandlockFirstAndGoesOnWithoutWhatTheKernelLacks) {
  constexpr Confinement kAll{};
  constexpr Confinement kNoFiles{false, true};
  // The values kBuildConfinement has in a sanitizer build, spelled out so that every build tests
  // them.
  constexpr Confinement kSanitizer{false, false};
  struct Case {
    const char* name;
    std::expected<int, SystemStatus> abi;
    SystemStatus filter_status;
    Confinement what;
    std::vector<std::string> calls;
    LandlockRuleset ruleset;  // what Landlock was given
  };
  // The last two cases show what is left once files are kept. Version 4 still has the two TCP
  // rights, so the ruleset is {0, 0x3, 0}. Version 3 has filesystem rights only; without them
  // nothing remains to handle, and RestrictSelf must not be called, since the kernel refuses an
  // empty ruleset.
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
    // Success in every case: a caller is not told that a mechanism was lacking, so only the
    // recorded calls and ruleset show the difference.
    EXPECT_EQ(Confine(system, c.what, kSocket), Result<>{});
    EXPECT_EQ(system.calls, c.calls);
    EXPECT_EQ(system.ruleset, c.ruleset);
  }
}

// The counterpart of the test above: the same errno can be tolerated or fatal depending on the
// step. EPERM when asking for the version means going on without Landlock, but from RestrictSelf
// it is an error. For the filter EPERM is tolerated, while EACCES, the kernel's answer without
// no_new_privs, is not. A failed Landlock step also stops Confine before seccomp, as the recorded
// calls show.
TEST(Confine, NamesTheMechanismThatFailed) {
  struct Case {
    const char* name;
    std::expected<int, SystemStatus> abi;
    SystemStatus restrict_status;
    SystemStatus filter_status;
    // The whole message: kConfining, the step that failed and the words for its errno.
    const char* text;
    std::vector<std::string> calls;
  };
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
    EXPECT_EQ(Confine(system, Confinement{}, kSocket), std::unexpected(Error(c.text)));
    EXPECT_EQ(system.calls, c.calls);
  }
}

// ---- A child process confined on the real kernel ----

// The child's exit status when it could not confine itself.
constexpr int kConfineFailed = 101;

// How a child ended: its exit status, or the signal that ended it, and what it wrote on
// standard error.
struct Ending {
  // Stays -1, which no exit status can be, when a signal ended the child or it could not be
  // started.
  int exit_status = -1;
  int signal = 0;
  std::string err;
};

// What a confined child is given: its standard output (kept when -1) and the socket its
// filter pins sendmsg and recvmsg to.
struct ChildSetUp {
  int out = -1;
  // The one test that leaves this at -1 installs no filter, so nothing is pinned to it.
  int socket = -1;
};

// Forks a child with standard error on a pipe that sets no_new_privs, confines itself as
// `what` says and exits with what `body` returns; `body` must make only raw system calls.
Ending RunConfined(Confinement what, ChildSetUp set_up, const std::function<int()>& body) {
  int err[2] = {-1, -1};
  if (pipe(err) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    // A child killed by the filter would otherwise leave a core dump behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A body may raise the broken-pipe signal at itself, as the loop does.
    signal(SIGPIPE, SIG_IGN);
    if (dup2(err[1], STDERR_FILENO) != STDERR_FILENO) _exit(kConfineFailed);
    if (set_up.out >= 0 && dup2(set_up.out, STDOUT_FILENO) != STDOUT_FILENO) _exit(kConfineFailed);
    LinuxConfineSystem system;
    // The kernel wants no_new_privs before an unprivileged process may use either mechanism, so it
    // is set first. The signal disposition above must be in place by now as well, because the
    // filter refuses rt_sigaction.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !Confine(system, what, set_up.socket)) {
      // _exit and not exit, so that the forked copy neither runs the test program's exit handlers
      // nor flushes output buffered before the fork. The status 101 differs from
      // kRefusedCallStatus and from the small numbers the bodies return.
      _exit(kConfineFailed);
    }
    // The call itself: a sanitizer's _exit makes calls of its own first.
    syscall(SYS_exit_group, body());
    _exit(kConfineFailed);  // not reached
  }
  // The parent has to give up its copy of the write end, or the loop below would never see the end
  // of the pipe and would wait forever.
  close(err[1]);
  Ending ending;
  char buffer[256];
  // Reads until the child's end of the pipe is closed, which happens at the latest when it ends.
  // Reading comes before waitpid, since a child blocked on a full pipe would never end.
  for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;)
    ending.err.append(buffer, static_cast<std::size_t>(got));
  close(err[0]);
  int status = 0;
  // If fork failed, nobody holds the write end any more, the loop has read nothing, and the ending
  // still says -1.
  if (child < 0 || waitpid(child, &status, 0) != child) return ending;
  if (WIFEXITED(status)) ending.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
  return ending;
}

// The running kernel's Landlock version, or 0 without one.
int KernelLandlockAbi() {
  // Asking for the version restricts nothing, so the test process can do it without a child.
  LinuxConfineSystem system;
  return system.LandlockAbi().value_or(0);
}

// The errno of a call that returned -1, or 0 when it succeeded.
int ErrorOf(long result) { return result < 0 ? errno : 0; }

// The line a refused call `number` ends a confined process with.
std::string RefusedLine(long number) {
  std::array<char, 96> line{};
  // Uses the production function for the expected text; its wording is checked against literals in
  // the FormatRefusedCall test.
  return {line.data(), FormatRefusedCall(number, true, line)};
}

TEST(ConfinedProcess, IsRefusedEveryFileTcpAndSignalsOutside) {
  const int abi = KernelLandlockAbi();
  if (abi == 0) GTEST_SKIP() << "the kernel has no Landlock (or it is switched off at boot)";
  // Taken before the fork, as getpid in the child would give the child's own number.
  const pid_t parent = getpid();
  // Landlock alone, so that refused calls come back with their error instead of a trap.
  const Ending ending = RunConfined(Confinement{true, false}, {}, [&] {
    // The strings may allocate here because no filter is installed that could refuse the memory
    // calls behind them.
    const std::string text =
        std::to_string(ErrorOf(syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY))) + " " +
        std::to_string(ErrorOf(syscall(SYS_openat, AT_FDCWD, "/tmp", O_RDWR | O_TMPFILE, 0600))) +
        " " + std::to_string(ErrorOf(syscall(SYS_mkdirat, AT_FDCWD, "/tmp/confined", 0700)));
    std::string net = " -";
    if (abi >= 4) {
      const int tcp = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(9);
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Making the TCP socket is not a right Landlock handles; connecting it is. EACCES tells its
      // denial from the ECONNREFUSED of a port where nobody listens.
      net = " " + std::to_string(ErrorOf(syscall(SYS_connect, tcp, &local, sizeof local)));
    }
    std::string signal = " -";
    // Signal 0 only asks whether a signal may be sent, so the parent is not disturbed even if the
    // answer is yes. The parent counts as outside because the child alone restricted itself.
    if (abi >= 6) signal = " " + std::to_string(ErrorOf(syscall(SYS_kill, parent, 0)));
    const std::string line = text + net + signal;
    return syscall(SYS_write, STDERR_FILENO, line.data(), line.size()) < 0 ? 1 : 0;
  });
  EXPECT_EQ(ending.exit_status, 0) << "signal " << ending.signal;
  // Landlock denies files and TCP with EACCES (13) but signals with EPERM (1). Version 6 therefore
  // gives "13 13 13 13 1", and version 3 gives "13 13 13 - -".
  const std::string expected = std::to_string(EACCES) + " " + std::to_string(EACCES) + " " +
                               std::to_string(EACCES) +
                               (abi >= 4 ? " " + std::to_string(EACCES) : " -") +
                               (abi >= 6 ? " " + std::to_string(EPERM) : " -");
  // Order: open a directory, create a file, make a directory, connect TCP, signal the parent.
  EXPECT_EQ(ending.err, expected);
}

// A UDP socket on loopback that sends to itself: the one socket of a confined child.
class LoopbackSocket {
 public:
  LoopbackSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address_;
    // The port is still 0 here, so the kernel picks a free one, and getsockname writes it back to
    // make address_ a complete destination. If socket failed, bind fails on -1 as well, so a
    // negative fd() covers all three failures.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // Not const, because msg_name in a msghdr is a pointer to non-const.
  sockaddr_in* address() { return &address_; }

 private:
  int fd_;
  sockaddr_in address_{};
};

// Standard output as a file, opened before confinement as a shell's redirection is.
int TemporaryFile() { return open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600); }

// Each case makes one call the filter must refuse. The trap's handler then writes the line and
// ends the child with kRefusedCallStatus; a call that gets through lets the body return 0, and the
// case fails.
TEST(ConfinedProcess, EndsWithTheRefusedCallsLineOnAnyCallOutsideTheLoop) {
  LoopbackSocket loopback;
  ASSERT_GE(loopback.fd(), 0);
  const int file = TemporaryFile();
  ASSERT_GE(file, 0);
  const int socket_fd = loopback.fd();
  struct Case {
    const char* name;
    // The call the line must name. The kill case also makes a getpid, which is allowed and must
    // leave no trace.
    long number;
    std::function<long()> call;
  };
  // Many arguments are null or zero because they do not matter: seccomp decides from the number
  // and the argument words before the kernel acts on them or follows a pointer.
  const Case cases[] = {
      {"openat", SYS_openat, [] { return syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY); }},
      {"a path stat", kPathStat,
       [] {
         struct stat status{};
         return syscall(kPathStat, AT_FDCWD, "/etc/shadow", &status, 0);
       }},
      {"statx", SYS_statx,
       [] {
         std::array<char, 256> status{};
         return syscall(SYS_statx, AT_FDCWD, "/etc/shadow", 0, 0x7ff, status.data());
       }},
      {"ftruncate of standard error", kTruncate,
       [] { return syscall(kTruncate, STDERR_FILENO, 0, 0, 0); }},
      {"lseek on standard error", kSeek,
       [] { return syscall(kSeek, STDERR_FILENO, 0, 0, nullptr, SEEK_SET); }},
      {"stat of standard error", kStat,
       [] {
         // The structure differs between fstat and fstat64, so plain bytes take its place; 256 are
         // enough for either.
         std::array<char, 256> status{};
         return syscall(kStat, STDERR_FILENO, status.data());
       }},
      {"write to standard input", SYS_write,
       [] { return syscall(SYS_write, STDIN_FILENO, "x", 1); }},
      {"sendmsg on standard output", SYS_sendmsg,
       [] {
         msghdr header{};
         return syscall(SYS_sendmsg, STDOUT_FILENO, &header, 0);
       }},
      {"recvmsg on standard input", SYS_recvmsg,
       [] {
         msghdr header{};
         return syscall(SYS_recvmsg, STDIN_FILENO, &header, MSG_DONTWAIT);
       }},
      {"shared map of standard output", kMap,
       [] { return syscall(kMap, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 1, 0); }},
      {"executable map", kMap,
       [] {
         return syscall(kMap, nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                        0);
       }},
      {"socket", SYS_socket, [] { return syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0); }},
      {"setsockopt on the socket", SYS_setsockopt,
       [socket_fd] {
         // This is the very socket the filter is pinned to, so it is the call that gets refused
         // and not the descriptor.
         return syscall(SYS_setsockopt, socket_fd, SOL_SOCKET, SO_DEBUG, nullptr, 0);
       }},
      {"execve", SYS_execve,
       [] {
         // Were execve let through, the new program would end with status 0, which is not
         // kRefusedCallStatus.
         const char* argv[] = {"/bin/true", nullptr};
         return syscall(SYS_execve, argv[0], argv, nullptr);
       }},
      {"mprotect", SYS_mprotect, [] { return syscall(SYS_mprotect, nullptr, 0, PROT_READ); }},
      // The handler stays: a new one is refused before it is in place.
      {"rt_sigaction", SYS_rt_sigaction,
       [] { return syscall(SYS_rt_sigaction, SIGSYS, nullptr, nullptr, 8); }},
      {"rt_sigprocmask", SYS_rt_sigprocmask,
       [] { return syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, nullptr, 8); }},
      {"kill with another signal", SYS_kill,
       [] { return syscall(SYS_kill, syscall(SYS_getpid), SIGTERM); }},
      // A process ID above any the kernel hands out: if the call went through, nobody got it.
      {"kill at another process", SYS_kill, [] { return syscall(SYS_kill, 0x3ffffff0, SIGPIPE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new child for each case, since a refusal ends the process. Confinement{} asks for both
    // mechanisms whatever kBuildConfinement says.
    const Ending ending = RunConfined(Confinement{}, {file, socket_fd}, [&] {
      c.call();
      return 0;
    });
    EXPECT_EQ(ending.exit_status, kRefusedCallStatus) << "signal " << ending.signal;
    EXPECT_EQ(ending.err, RefusedLine(c.number));
  }
#ifdef __X32_SYSCALL_BIT
  // The plain getpid is allowed, so the x32 bit alone causes this refusal. The line keeps the bit:
  // getpid is 39 on x86-64, so it reports 1073741824 + 39 = 1073741863, with no name.
  const Ending x32 = RunConfined(Confinement{}, {file, socket_fd}, [] {
    syscall(SYS_getpid | __X32_SYSCALL_BIT);
    return 0;
  });
  EXPECT_EQ(x32.exit_status, kRefusedCallStatus);
  EXPECT_EQ(x32.err, "refused system call " + std::to_string(SYS_getpid | __X32_SYSCALL_BIT) +
                         " (unknown)\n");
#endif
  close(file);
}

// Makes the loop's calls one after another under the full filter. The body returns 0 at the end or
// the number of the step that failed. A refused call ends the child with status 2 instead, and its
// line then follows the names written so far.
TEST(ConfinedProcess, KeepsEveryCallOfTheLoop) {
  LoopbackSocket loopback;
  ASSERT_GE(loopback.fd(), 0);
  const int file = TemporaryFile();
  ASSERT_GE(file, 0);
  // Each step writes its name on standard error first, so that a refusal shows where it came.
  const Ending ending = RunConfined(Confinement{}, {file, loopback.fd()}, [&] {
    int step = 0;
    // Counts the step before writing, so a failed write to standard error is also reported under
    // the step's own number.
    auto next = [&](const char* name) {
      ++step;
      return syscall(SYS_write, STDERR_FILENO, name, std::strlen(name)) > 0;
    };
    timespec now{};
    if (!next("clock_gettime ") || syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) != 0 ||
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0)
      return step;
    unsigned char uuid[16];
    if (!next("getrandom ") || syscall(SYS_getrandom, uuid, sizeof uuid, 0) != sizeof uuid)
      return step;
    char request[] = "request";
    iovec data{request, 7};
    msghdr header{};
    // The socket sends to its own address, so the datagram comes back to it and gives ppoll and
    // recvmsg something to find.
    header.msg_name = loopback.address();
    header.msg_namelen = sizeof(sockaddr_in);
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    if (!next("sendmsg ") || syscall(SYS_sendmsg, loopback.fd(), &header, 0) != 7) return step;
    pollfd watched{loopback.fd(), POLLIN, 0};
    const timespec soon{0, 1'000'000};
    // The datagram is already waiting, so one ready descriptor is expected; the timeout of a
    // millisecond only keeps a lost one from blocking the child.
    if (!next("ppoll ") || syscall(SYS_ppoll, &watched, 1, &soon, nullptr, 0) != 1) return step;
    char reply[16];
    iovec space{reply, sizeof reply};
    msghdr received{};
    received.msg_iov = &space;
    received.msg_iovlen = 1;
    if (!next("recvmsg ") || syscall(SYS_recvmsg, loopback.fd(), &received, MSG_DONTWAIT) != 7)
      return step;
    if (!next("clock_nanosleep ") ||
        syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &soon, nullptr) != 0)
      return step;
#if defined(__arm__)
    // The 64-bit time calls the C library makes here where a time needs them.
    struct Time64 {
      std::int64_t seconds;
      std::int64_t nanoseconds;
    };
    Time64 wide_now{};
    const Time64 wide{0, 1'000'000};
    // ppoll_time64 only has to avoid an error: recvmsg has taken the datagram, so running into the
    // timeout with 0 is the normal result.
    if (!next("clock_gettime64 ppoll_time64 clock_nanosleep_time64 ") ||
        syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, &wide_now) != 0 ||
        syscall(SYS_ppoll_time64, &watched, 1, &wide, nullptr, 0) < 0 ||
        syscall(SYS_clock_nanosleep_time64, CLOCK_MONOTONIC, 0, &wide, nullptr) != 0)
      return step;
#endif
    // The raw call with 0 changes nothing and returns the current break, an address, where the C
    // library's brk would return 0.
    if (!next("brk ") || syscall(SYS_brk, 0) <= 0) return step;
    const long block =
        syscall(kMap, nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Compared with -1 and not with zero, since a valid address can be negative as a long on a
    // 32-bit build.
    if (!next("mmap ") || block == -1) return step;
    if (!next("munmap ") || syscall(SYS_munmap, block, 1 << 20) != 0) return step;
    // These four bytes are a finished write and must survive the next step; they are the size the
    // parent checks at the end.
    if (!next("write ") || syscall(SYS_write, STDOUT_FILENO, "torn", 4) != 4) return step;
    // The calls that take a torn line back, as the output module makes them: a line of
    // which two bytes go out before the disk is full.
    const WriteCall filling = [](int fd, const void* text, std::size_t) -> ssize_t {
      // The lambda captures nothing, so a static remembers the first call. That call writes two
      // bytes for real, and each later one fails as a full disk would.
      static bool wrote = false;
      if (!std::exchange(wrote, true)) return syscall(SYS_write, fd, text, 2);
      errno = ENOSPC;
      return -1;
    };
    // The file grows from 4 to 6 bytes with "li" and must be cut back to 4. This exercises the
    // stat, seek and truncate rules for standard output through the real output code.
    if (!next("take back ") || WriteOut(STDOUT_FILENO, "line\n", filling) != 0) return step;
    // RunConfined has set SIGPIPE to be ignored, so the signal is sent and the child carries on.
    if (!next("getpid kill ") || syscall(SYS_kill, syscall(SYS_getpid), SIGPIPE) != 0) return step;
    // Comes after all use of standard output. It closes the child's descriptor only; the parent's
    // stays open for the size check.
    if (!next("close ") || syscall(SYS_close, STDOUT_FILENO) != 0) return step;
    // Names the exit_group that RunConfined makes with the 0 returned here.
    next("exit_group");
    return 0;
  });
  EXPECT_EQ(ending.exit_status, 0) << "signal " << ending.signal << " after: " << ending.err;
  EXPECT_EQ(ending.signal, 0) << "after: " << ending.err;
  struct stat status{};
  ASSERT_EQ(fstat(file, &status), 0);
  // Only "torn" may be left: 6 would mean that the two bytes of the broken line stayed in the
  // file.
  EXPECT_EQ(status.st_size, 4) << "the torn line was not taken back";
  close(file);
}

}  // namespace
}  // namespace echoprobe
