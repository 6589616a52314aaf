#include "probe/confine.h"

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
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_ARM;
constexpr std::uint32_t kForeignNumberBit = 0;
#else
#error "no system-call list for this architecture; add its AUDIT_ARCH and check the calls"
#endif

// Rules for a call made with any arguments, with one check and with two.
constexpr CallRule Any(int call) { return {call, 0, {}}; }
constexpr CallRule With(int call, ArgumentCheck check) { return {call, 1, {check}}; }
constexpr CallRule With(int call, ArgumentCheck first, ArgumentCheck second) {
  return {call, 2, {first, second}};
}
// Argument `argument` is the descriptor `fd`, or the loop's socket.
constexpr ArgumentCheck Descriptor(unsigned argument, std::uint32_t fd) {
  return {argument, ~0U, fd};
}
constexpr ArgumentCheck TheSocket(unsigned argument) {
  return {argument, ~0U, 0, Operand::kSocket};
}
// A map the loop makes: never executable, private and anonymous (no file behind it, so
// nothing written to it reaches one). MAP_TYPE holds MAP_SHARED and MAP_SHARED_VALIDATE too.
constexpr ArgumentCheck kNotExecutable{2, PROT_EXEC, 0};
constexpr ArgumentCheck kPrivateAnonymous{3, MAP_TYPE | MAP_ANONYMOUS, MAP_PRIVATE | MAP_ANONYMOUS};

// The calls by what the loop does with them. The C library chooses the call behind a function
// by its version and the architecture; where the filter checks arguments, the probe makes the
// call itself (the stat, seek and truncation of a torn line in base/output.cc). Calls that
// take a path (newfstatat, statx) stay out: the filter cannot see the path.
constexpr CallRule kLoopCalls[] = {
// The wait for a message or the next request's time, and the clocks wherever the vDSO
// cannot read them. On 32-bit ARM the C library reads the clock with the 64-bit time call,
// and waits with it only where a time does not fit the old call, which it uses otherwise.
#if defined(__arm__)
    Any(SYS_ppoll_time64),
    Any(SYS_clock_gettime64),
    Any(SYS_clock_nanosleep_time64),
#endif
    Any(SYS_ppoll),
    Any(SYS_clock_gettime),
    // The pause before a write refused for lack of buffer space (nanosleep), and that pause
    // resumed after the process was stopped and continued.
    Any(SYS_clock_nanosleep),
    Any(SYS_restart_syscall),
    // A request with its hop limit, and a message with its arrival time: on the socket only,
    // so that no other descriptor (a Unix socket on standard output) passes the raw socket on.
    With(SYS_sendmsg, TheSocket(0)),
    With(SYS_recvmsg, TheSocket(0)),
    // Report lines on standard output; log lines, the final error and a refused call's line
    // on standard error.
    With(SYS_write, Descriptor(0, STDOUT_FILENO)),
    With(SYS_write, Descriptor(0, STDERR_FILENO)),
// A torn report line taken back: whether standard output is a file, where the line began,
// and its removal.
#if defined(__arm__)
    With(SYS_fstat64, Descriptor(0, STDOUT_FILENO)),
    With(SYS__llseek, Descriptor(0, STDOUT_FILENO)),
    With(SYS_ftruncate64, Descriptor(0, STDOUT_FILENO)),
#else
    With(SYS_fstat, Descriptor(0, STDOUT_FILENO)),
    With(SYS_lseek, Descriptor(0, STDOUT_FILENO)),
    With(SYS_ftruncate, Descriptor(0, STDOUT_FILENO)),
#endif
    // A new tracking UUID once the sequence numbers wrap. A C library that reads random bytes
    // from the vDSO (glibc 2.41) maps its state at the thread's first call, with signals
    // blocked: the first UUID, drawn before confinement.
    Any(SYS_getrandom),
    // The C library's heap for the text of the lines, and large blocks.
    Any(SYS_brk),
#if defined(__arm__)
    With(SYS_mmap2, kNotExecutable, kPrivateAnonymous),
#else
    With(SYS_mmap, kNotExecutable, kPrivateAnonymous),
#endif
    Any(SYS_munmap),
    // The broken-pipe signal at the process itself, when a socket's reader has gone and
    // raised none.
    Any(SYS_getpid),
    With(SYS_kill, ArgumentCheck{0, ~0U, 0, Operand::kSelf}, ArgumentCheck{1, ~0U, SIGPIPE}),
    // The socket at the end of the run, and the end.
    Any(SYS_close),
    Any(SYS_exit_group),
};

// Names for the calls of the loop and for those a hijacked loop or a new C library would
// most likely make, so that a refused call's line says what it was.
struct CallName {
  long number;
  std::string_view name;
};

#define ECHOPROBE_CALL(name) \
  CallName { SYS_##name, #name }
constexpr CallName kCallNames[] = {
    ECHOPROBE_CALL(read),
    ECHOPROBE_CALL(write),
    ECHOPROBE_CALL(close),
    ECHOPROBE_CALL(fstat),
    ECHOPROBE_CALL(lseek),
    ECHOPROBE_CALL(ftruncate),
    ECHOPROBE_CALL(munmap),
    ECHOPROBE_CALL(mprotect),
    ECHOPROBE_CALL(mremap),
    ECHOPROBE_CALL(madvise),
    ECHOPROBE_CALL(brk),
    ECHOPROBE_CALL(ppoll),
    ECHOPROBE_CALL(clock_gettime),
    ECHOPROBE_CALL(clock_nanosleep),
    ECHOPROBE_CALL(restart_syscall),
    ECHOPROBE_CALL(getrandom),
    ECHOPROBE_CALL(sendmsg),
    ECHOPROBE_CALL(recvmsg),
    ECHOPROBE_CALL(sendto),
    ECHOPROBE_CALL(recvfrom),
    ECHOPROBE_CALL(sendmmsg),
    ECHOPROBE_CALL(recvmmsg),
    ECHOPROBE_CALL(socket),
    ECHOPROBE_CALL(connect),
    ECHOPROBE_CALL(bind),
    ECHOPROBE_CALL(setsockopt),
    ECHOPROBE_CALL(getsockopt),
    ECHOPROBE_CALL(ioctl),
    ECHOPROBE_CALL(fcntl),
    ECHOPROBE_CALL(dup),
    ECHOPROBE_CALL(dup3),
    ECHOPROBE_CALL(openat),
    ECHOPROBE_CALL(statx),
    ECHOPROBE_CALL(readlinkat),
    ECHOPROBE_CALL(getdents64),
    ECHOPROBE_CALL(unlinkat),
    ECHOPROBE_CALL(mkdirat),
    ECHOPROBE_CALL(pread64),
    ECHOPROBE_CALL(pwrite64),
    ECHOPROBE_CALL(writev),
    ECHOPROBE_CALL(getpid),
    ECHOPROBE_CALL(getppid),
    ECHOPROBE_CALL(gettid),
    ECHOPROBE_CALL(kill),
    ECHOPROBE_CALL(tgkill),
    ECHOPROBE_CALL(rt_sigaction),
    ECHOPROBE_CALL(rt_sigprocmask),
    ECHOPROBE_CALL(rt_sigreturn),
    ECHOPROBE_CALL(futex),
    ECHOPROBE_CALL(clone),
    ECHOPROBE_CALL(clone3),
    ECHOPROBE_CALL(execve),
    ECHOPROBE_CALL(execveat),
    ECHOPROBE_CALL(ptrace),
    ECHOPROBE_CALL(prctl),
    ECHOPROBE_CALL(seccomp),
    ECHOPROBE_CALL(exit),
    ECHOPROBE_CALL(exit_group),
    ECHOPROBE_CALL(close_range),
#if defined(__arm__)
    ECHOPROBE_CALL(ppoll_time64),
    ECHOPROBE_CALL(clock_gettime64),
    ECHOPROBE_CALL(clock_nanosleep_time64),
    ECHOPROBE_CALL(mmap2),
    ECHOPROBE_CALL(fstat64),
    ECHOPROBE_CALL(fstatat64),
    ECHOPROBE_CALL(stat64),
    ECHOPROBE_CALL(_llseek),
    ECHOPROBE_CALL(ftruncate64),
    ECHOPROBE_CALL(sigreturn),
#else
    ECHOPROBE_CALL(mmap),
    ECHOPROBE_CALL(newfstatat),
#endif
#if defined(__x86_64__)
    ECHOPROBE_CALL(open),
    ECHOPROBE_CALL(stat),
    ECHOPROBE_CALL(lstat),
    ECHOPROBE_CALL(poll),
    ECHOPROBE_CALL(nanosleep),
#endif
};
#undef ECHOPROBE_CALL

// Jumps are 8-bit offsets forward, which bounds the program.
constexpr std::size_t kLongestProgram = 255;

constexpr std::uint32_t kNumberOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kInstructionPointerOffset = offsetof(seccomp_data, instruction_pointer);
constexpr std::uint32_t kArchitectureOffset = offsetof(seccomp_data, arch);

// Where the low 32 bits of argument `argument` lie.
constexpr std::uint32_t ArgumentOffset(unsigned argument) {
  return offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t) +
         (std::endian::native == std::endian::little ? 0 : sizeof(std::uint32_t));
}

sock_filter Load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }

sock_filter Return(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

// A conditional jump from position `at` to `if_true` or `if_false`, both later positions.
sock_filter Jump(std::uint16_t condition, std::uint32_t value, std::size_t at, std::size_t if_true,
                 std::size_t if_false) {
  return BPF_JUMP(BPF_JMP | condition | BPF_K, value, static_cast<std::uint8_t>(if_true - at - 1),
                  static_cast<std::uint8_t>(if_false - at - 1));
}

// Each check is a load, a mask and a comparison.
constexpr std::size_t kCheckSize = 3;

// How many rules from `first` on are for the same call.
std::size_t RulesOfTheCall(std::span<const CallRule> rules, std::size_t first) {
  std::size_t count = 1;
  while (first + count < rules.size() && rules[first + count].call == rules[first].call) ++count;
  return count;
}

// The instructions of the rules [first, first + count) of one call with checks: its number,
// then each rule's checks, a failed check going on to the next rule and the last rule's to
// `refuse`.
void AppendCheckedCall(std::vector<sock_filter>& program, std::span<const CallRule> rules,
                       FilterSubjects subjects, std::size_t allow, std::size_t refuse) {
  std::size_t size = 0;
  for (const CallRule& rule : rules) size += kCheckSize * rule.check_count;
  const std::size_t at_number = program.size();
  const std::size_t next_call = at_number + 1 + size;
  program.push_back(Jump(BPF_JEQ, static_cast<std::uint32_t>(rules.front().call), at_number,
                         at_number + 1, next_call));
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const CallRule& rule = rules[r];
    const std::size_t next_rule =
        r + 1 < rules.size() ? program.size() + kCheckSize * rule.check_count : refuse;
    for (std::size_t c = 0; c < rule.check_count; ++c) {
      const ArgumentCheck& check = rule.checks[c];
      const std::uint32_t value = check.operand == Operand::kSelf     ? subjects.self
                                  : check.operand == Operand::kSocket ? subjects.socket
                                                                      : check.value;
      program.push_back(Load(ArgumentOffset(check.argument)));
      program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, check.mask));
      const std::size_t at = program.size();
      program.push_back(Jump(BPF_JEQ, value & check.mask, at,
                             c + 1 == rule.check_count ? allow : at + 1, next_rule));
    }
  }
}

// "confining: <step>: <system text>".
std::unexpected<Error> ConfineStepFailure(std::string_view step, SystemStatus status) {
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
    return ConfineStepFailure(kLandlockStep, abi.error());
  }
  LandlockRuleset ruleset = DenyAllRuleset(*abi);
  if (!files) ruleset.handled_access_fs = 0;
  // A ruleset that handles nothing is refused; before TCP rights there is nothing else.
  if (ruleset == LandlockRuleset{}) return {};
  if (SystemStatus status = system.RestrictSelf(ruleset); status != 0)
    return ConfineStepFailure(kLandlockStep, status);
  return {};
}

Result<> FilterSystemCalls(ConfineSystem& system, int socket) {
  const FilterSubjects subjects{static_cast<std::uint32_t>(getpid()),
                                static_cast<std::uint32_t>(socket)};
  const std::vector<sock_filter> program = SystemCallFilter(LoopCallRules(), subjects);
  if (SystemStatus status = system.InstallFilter(program); status != 0 && !Unavailable(status))
    return ConfineStepFailure(kSeccompStep, status);
  return {};
}

// Writes `text` into `line` from `at`, as far as it fits; returns the position after it.
std::size_t Put(std::span<char, 96> line, std::size_t at, std::string_view text) {
  for (const char c : text) {
    if (at == line.size()) break;
    line[at++] = c;
  }
  return at;
}

// Reports the refused call on standard error and ends the process: it never returns into the
// call. The filter allows both calls it makes, and no later rt_sigaction can replace it.
extern "C" void OnRefusedCall(int /*signal*/, siginfo_t* info, void* /*context*/) {
  std::array<char, 96> line{};
  const std::size_t length =
      FormatRefusedCall(info->si_syscall, info->si_arch == kArchitecture, line);
  syscall(SYS_write, STDERR_FILENO, line.data(), length);
  syscall(SYS_exit_group, kRefusedCallStatus);
}

SystemStatus InstallRefusalHandler() {
  struct sigaction action{};
  action.sa_sigaction = &OnRefusedCall;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, nullptr) != 0) return errno;
  // A blocked SIGSYS would make the kernel kill the process with it instead.
  sigset_t refused;
  sigemptyset(&refused);
  sigaddset(&refused, SIGSYS);
  return sigprocmask(SIG_UNBLOCK, &refused, nullptr) == 0 ? 0 : errno;
}

}  // namespace

std::span<const CallRule> LoopCallRules() { return kLoopCalls; }

std::string_view SystemCallName(long number) {
  for (const CallName& known : kCallNames) {
    if (known.number == number) return known.name;
  }
  return kUnknownCall;
}

std::size_t FormatRefusedCall(long number, bool native, std::span<char, 96> line) {
  std::size_t at = Put(line, 0, kRefusedCall);
  // The digits of the number, most significant first.
  std::array<char, 24> digits{};
  std::size_t count = 0;
  unsigned long rest =
      number < 0 ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (number < 0) at = Put(line, at, "-");
  while (count > 0) at = Put(line, at, std::string_view(&digits[--count], 1));
  at = Put(line, at, " (");
  at = Put(line, at, native ? SystemCallName(number) : kUnknownCall);
  return Put(line, at, ")\n");
}

std::vector<sock_filter> SystemCallFilter(std::span<const CallRule> rules,
                                          FilterSubjects subjects) {
  const std::size_t header = kForeignNumberBit != 0 ? 5 : 4;
  std::size_t body = 0;
  for (std::size_t first = 0; first < rules.size(); first += RulesOfTheCall(rules, first)) {
    const std::size_t count = RulesOfTheCall(rules, first);
    if (rules[first].check_count == 0) {
      body += count;
      continue;
    }
    body += 1;
    for (std::size_t r = first; r < first + count; ++r) body += kCheckSize * rules[r].check_count;
  }
  const std::size_t refuse = header + body;
  const std::size_t allow = refuse + 1;
  // Past this the jumps could not reach the end: an empty program, which the kernel refuses,
  // fails the confinement instead.
  if (allow >= kLongestProgram) return {};

  std::vector<sock_filter> program;
  program.reserve(allow + 1);
  const auto at = [&program] { return program.size(); };
  // A load the kernel cannot know in advance comes first. Otherwise, at install, it runs the
  // program for every call number of both architectures to find the calls it may let through
  // unchecked, which costs the start more than the checks it saves cost the loop.
  program.push_back(Load(kInstructionPointerOffset));
  program.push_back(Load(kArchitectureOffset));
  program.push_back(Jump(BPF_JEQ, kArchitecture, at(), at() + 1, refuse));
  program.push_back(Load(kNumberOffset));
  if (kForeignNumberBit != 0)
    program.push_back(Jump(BPF_JGE, kForeignNumberBit, at(), refuse, at() + 1));
  // The calls made with any arguments first, then each call with checks.
  for (const CallRule& rule : rules) {
    if (rule.check_count == 0)
      program.push_back(
          Jump(BPF_JEQ, static_cast<std::uint32_t>(rule.call), at(), allow, at() + 1));
  }
  for (std::size_t first = 0; first < rules.size(); first += RulesOfTheCall(rules, first)) {
    if (rules[first].check_count == 0) continue;
    AppendCheckedCall(program, rules.subspan(first, RulesOfTheCall(rules, first)), subjects, allow,
                      refuse);
  }
  program.push_back(Return(SECCOMP_RET_TRAP));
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

Result<> Confine(ConfineSystem& system, Confinement what, int socket) {
  // Landlock first: once the filter is in, its calls are gone.
  if (auto restricted = RestrictFilesystemAndNetwork(system, what.files); !restricted)
    return restricted;
  if (what.system_calls) return FilterSystemCalls(system, socket);
  return {};
}

Result<> Confine(int socket) {
  LinuxConfineSystem system;
  return Confine(system, kBuildConfinement, socket);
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
  if (SystemStatus status = InstallRefusalHandler(); status != 0) return status;
  const sock_fprog filter{static_cast<unsigned short>(program.size()),
                          const_cast<sock_filter*>(program.data())};
  return StatusOf(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter));
}

}  // namespace echoprobe
