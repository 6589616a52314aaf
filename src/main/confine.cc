#include "main/confine.h"

#include <linux/audit.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>

#include "base/file_descriptor.h"
#include "base/system_error.h"

namespace echoprobe {
namespace {

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
// x32 calls share the architecture value and differ only by this bit in the number.
constexpr std::uint32_t kForeignNumberBit = __X32_SYSCALL_BIT;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kForeignNumberBit = 0;
#else
#error "no system-call list for this architecture; add its AUDIT_ARCH and check the calls"
#endif

constexpr int kLoopCalls[] = {
    SYS_ppoll,            // the wait for a message or the next request's time
    SYS_sendmsg,          // a request with its hop limit
    SYS_recvmsg,          // a message and its arrival time
    SYS_write,            // report lines, log lines, the final error
    SYS_clock_gettime,    // both clocks, wherever the vDSO cannot read them
    SYS_clock_nanosleep,  // the pause before a write refused for lack of buffer space
    SYS_restart_syscall,  // that pause resumed after the process was stopped and continued
    SYS_getrandom,        // a new tracking UUID once the sequence numbers wrap
    SYS_brk,              // the C library's heap, for the text of the lines
    SYS_mmap,             // the same for large blocks, never executable
    SYS_munmap,           // their release
    SYS_newfstatat,       // whether standard output is a file, to take a torn line back
    SYS_lseek,            // where the torn line began
    SYS_ftruncate,        // its removal
    SYS_getpid,           // the process itself, for the broken-pipe signal
    SYS_kill,             // that signal, when a socket's reader has gone and raised none
    SYS_close,            // the socket at the end of the run
    SYS_exit_group,       // the end
};

// A condition a call's argument must meet: its low 32 bits, masked with `mask`, are `value`,
// or the ID of the process confined when `of_self`. A call with conditions needs all of them.
struct ArgumentCondition {
  int call;
  unsigned argument;
  std::uint32_t mask;
  std::uint32_t value;
  bool of_self = false;
};

constexpr ArgumentCondition kArgumentConditions[] = {
    {SYS_mmap, 2, PROT_EXEC, 0},  // no executable memory
    {SYS_kill, 0, ~0U, 0, true},  // a signal only at the process itself
    {SYS_kill, 1, ~0U, SIGPIPE},  // and only the broken-pipe one
};

// Jumps are 8-bit offsets forward, which bounds the program.
constexpr std::size_t kMostCalls = 60;
static_assert(std::size(kLoopCalls) <= kMostCalls);

constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kInstructionPointerOffset = offsetof(seccomp_data, instruction_pointer);
constexpr std::uint32_t kArchitectureOffset = offsetof(seccomp_data, arch);

// Where the low 32 bits of argument `argument` lie.
constexpr std::uint32_t ArgumentOffset(unsigned argument) {
  return offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t) +
         (std::endian::native == std::endian::little ? 0 : sizeof(std::uint32_t));
}

// How many conditions `call`'s arguments must meet.
std::size_t ConditionCount(int call) {
  return static_cast<std::size_t>(
      std::count_if(std::begin(kArgumentConditions), std::end(kArgumentConditions),
                    [call](const ArgumentCondition& condition) { return condition.call == call; }));
}

sock_filter Load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }

sock_filter Return(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

// A conditional jump from position `at` to `if_true` or `if_false`, both later positions.
sock_filter Jump(std::uint16_t condition, std::uint32_t value, std::size_t at, std::size_t if_true,
                 std::size_t if_false) {
  return BPF_JUMP(BPF_JMP | condition | BPF_K, value, static_cast<std::uint8_t>(if_true - at - 1),
                  static_cast<std::uint8_t>(if_false - at - 1));
}

// "confining: <step>: <system text>".
std::unexpected<Error> StepFailure(std::string_view step, SystemStatus status) {
  return std::unexpected(SystemCallError(step, status).Within(kConfining));
}

// True for the answers of a kernel built without the mechanism or with it switched off, and
// for EPERM, which neither asking for the Landlock version nor installing a filter gives of
// its own: it comes from a filter around the process (a container runtime's, a service
// manager's) that refuses these calls and confines the process already.
bool Unavailable(SystemStatus status) {
  return status == ENOSYS || status == EOPNOTSUPP || status == EPERM;
}

Result<> RestrictFilesystemAndNetwork(ConfineSystem& system, bool files) {
  auto abi = system.LandlockAbi();
  if (!abi) {
    if (Unavailable(abi.error())) return {};
    return StepFailure(kLandlockStep, abi.error());
  }
  LandlockRuleset ruleset = DenyAllRuleset(*abi);
  if (!files) ruleset.handled_access_fs = 0;
  // A ruleset that handles nothing is refused; before TCP rights there is nothing else.
  if (ruleset == LandlockRuleset{}) return {};
  if (SystemStatus status = system.RestrictSelf(ruleset); status != 0)
    return StepFailure(kLandlockStep, status);
  return {};
}

Result<> FilterSystemCalls(ConfineSystem& system) {
  const std::vector<sock_filter> program =
      SystemCallFilter(LoopSystemCalls(), static_cast<std::uint32_t>(getpid()));
  if (SystemStatus status = system.InstallFilter(program); status != 0 && !Unavailable(status))
    return StepFailure(kSeccompStep, status);
  return {};
}

SystemStatus StatusOf(long call_result) { return call_result >= 0 ? 0 : errno; }

}  // namespace

std::span<const int> LoopSystemCalls() { return kLoopCalls; }

std::vector<sock_filter> SystemCallFilter(std::span<const int> allowed, std::uint32_t self) {
  // A comparison of the number for each call, and three instructions for each condition.
  constexpr std::size_t kConditionSize = 3;
  const std::size_t header = kForeignNumberBit != 0 ? 5 : 4;
  std::size_t body = allowed.size();
  for (const int call : allowed) body += kConditionSize * ConditionCount(call);
  const std::size_t kill = header + body;
  const std::size_t allow = kill + 1;

  std::vector<sock_filter> program;
  program.reserve(allow + 1);
  const auto at = [&program] { return program.size(); };
  // A load the kernel cannot know in advance comes first. Otherwise, at install, it runs the
  // program for every call number of both architectures to find the calls it may let through
  // unchecked: about 60 us of a 100 us install here, while the checks it saves cost the loop
  // well under a microsecond a minute.
  program.push_back(Load(kInstructionPointerOffset));
  program.push_back(Load(kArchitectureOffset));
  program.push_back(Jump(BPF_JEQ, kArchitecture, at(), at() + 1, kill));
  program.push_back(Load(kNumberOffset));
  if (kForeignNumberBit != 0)
    program.push_back(Jump(BPF_JGE, kForeignNumberBit, at(), kill, at() + 1));
  for (const int call : allowed) {
    if (ConditionCount(call) == 0)
      program.push_back(Jump(BPF_JEQ, static_cast<std::uint32_t>(call), at(), allow, at() + 1));
  }
  // Then each call with conditions: its number, and on a match its arguments decide.
  for (const int call : allowed) {
    std::size_t left = ConditionCount(call);
    if (left == 0) continue;
    const std::size_t next_call = at() + 1 + kConditionSize * left;
    program.push_back(Jump(BPF_JEQ, static_cast<std::uint32_t>(call), at(), at() + 1, next_call));
    for (const ArgumentCondition& condition : kArgumentConditions) {
      if (condition.call != call) continue;
      --left;
      program.push_back(Load(ArgumentOffset(condition.argument)));
      program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, condition.mask));
      const std::uint32_t value = condition.of_self ? self : condition.value;
      program.push_back(Jump(BPF_JEQ, value, at(), left == 0 ? allow : at() + 1, kill));
    }
  }
  program.push_back(Return(SECCOMP_RET_KILL_PROCESS));
  program.push_back(Return(SECCOMP_RET_ALLOW));
  return program;
}

LandlockRuleset DenyAllRuleset(int abi) {
  // The rights by the version that brought them; the system headers may lack the later ones.
  constexpr std::uint64_t kFirstFilesystemRights = (1ULL << 13) - 1;  // execute to make_sym
  constexpr std::uint64_t kRefer = 1ULL << 13;
  constexpr std::uint64_t kTruncate = 1ULL << 14;
  constexpr std::uint64_t kIoctlDevice = 1ULL << 15;
  constexpr std::uint64_t kBindTcp = 1ULL << 0;
  constexpr std::uint64_t kConnectTcp = 1ULL << 1;
  constexpr std::uint64_t kAbstractUnixSocket = 1ULL << 0;
  constexpr std::uint64_t kSignal = 1ULL << 1;

  LandlockRuleset ruleset;
  if (abi >= 1) ruleset.handled_access_fs |= kFirstFilesystemRights;
  if (abi >= 2) ruleset.handled_access_fs |= kRefer;
  if (abi >= 3) ruleset.handled_access_fs |= kTruncate;
  if (abi >= 4) ruleset.handled_access_net |= kBindTcp | kConnectTcp;
  if (abi >= 5) ruleset.handled_access_fs |= kIoctlDevice;
  if (abi >= 6) ruleset.scoped |= kAbstractUnixSocket | kSignal;
  return ruleset;
}

Result<> Confine(ConfineSystem& system, Confinement what) {
  // Landlock first: once the filter is in, its calls are gone.
  if (auto restricted = RestrictFilesystemAndNetwork(system, what.files); !restricted)
    return restricted;
  if (what.system_calls) return FilterSystemCalls(system);
  return {};
}

Result<> Confine() {
  LinuxConfineSystem system;
  return Confine(system, kBuildConfinement);
}

std::expected<int, SystemStatus> LinuxConfineSystem::LandlockAbi() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) return std::unexpected(errno);
  return static_cast<int>(abi);
}

SystemStatus LinuxConfineSystem::RestrictSelf(const LandlockRuleset& ruleset) {
  // An older kernel takes the shorter attribute it knows when the fields past it are zero,
  // which DenyAllRuleset leaves them.
  FileDescriptor fd(
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0)));
  if (fd.get() < 0) return errno;
  return StatusOf(syscall(SYS_landlock_restrict_self, fd.get(), 0));
}

SystemStatus LinuxConfineSystem::InstallFilter(std::span<const sock_filter> program) {
  const sock_fprog filter{static_cast<unsigned short>(program.size()),
                          const_cast<sock_filter*>(program.data())};
  return StatusOf(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter));
}

}  // namespace echoprobe
