#pragma once

#include <linux/filter.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "probe/privilege.h"

namespace echoprobe {

// The words in front of every failure to confine the process, and the two mechanisms.
inline constexpr std::string_view kConfining = "confining";
inline constexpr std::string_view kLandlockStep = "landlock";
inline constexpr std::string_view kSeccompStep = "seccomp";

// What Confine takes away besides TCP and the Landlock scopes.
struct Confinement {
  bool files = true;         // every filesystem access (Landlock)
  bool system_calls = true;  // every call outside the loop's (seccomp)
};

// What this build takes away. A sanitizer's runtime (the sanitizer and fuzz builds) reads
// /proc and makes calls of its own when the process ends, so these builds keep both.
#ifdef ECHOPROBE_SANITIZER_RUNTIME
inline constexpr Confinement kBuildConfinement{false, false};
#else
inline constexpr Confinement kBuildConfinement{};
#endif

// What a call's argument is compared with: a fixed value, or the process or the socket the
// filter is built for.
enum class Operand { kValue, kSelf, kSocket };

// A check of one argument of a call: its low 32 bits (all an int, a descriptor or a flag word
// the kernel reads), masked with `mask`, equal `value` or the operand.
struct ArgumentCheck {
  unsigned argument = 0;
  std::uint32_t mask = 0;
  std::uint32_t value = 0;
  Operand operand = Operand::kValue;
};

// One way the loop makes a call: its number and up to two checks it passes, all of them. A
// call the loop makes in several ways has one rule for each, next to each other; it is allowed
// when any rule holds.
struct CallRule {
  int call = -1;
  std::size_t check_count = 0;
  std::array<ArgumentCheck, 2> checks{};
};

// The calls the probe makes once it is running, on this build's architecture, by what the
// loop does with them: the echo loop, its log and report lines, and the end of the process.
std::span<const CallRule> LoopCallRules();

// The process and the socket a filter pins calls to.
struct FilterSubjects {
  std::uint32_t self = 0;
  std::uint32_t socket = 0;
};

// A seccomp program that allows the calls `rules` allow, made by the architecture of this
// build, and makes the kernel raise SIGSYS instead of any other call, any call of another
// architecture and, on x86-64, any x32 call.
std::vector<sock_filter> SystemCallFilter(std::span<const CallRule> rules, FilterSubjects subjects);

// The exit status and the words of the line a refused call ends the process with:
// "refused system call 257 (openat)".
inline constexpr int kRefusedCallStatus = 2;
inline constexpr std::string_view kRefusedCall = "refused system call ";
inline constexpr std::string_view kUnknownCall = "unknown";

// The name of call `number` of this build's architecture, or kUnknownCall for one the probe
// has no name for.
std::string_view SystemCallName(long number);

// Writes the line that reports refused call `number` into `line` (its name looked up only
// when `native`, a call of this build's architecture); returns its length. Safe in a signal
// handler: it calls nothing.
std::size_t FormatRefusedCall(long number, bool native, std::span<char, 96> line);

// The rights a Landlock ruleset handles; the layout of the kernel's landlock_ruleset_attr,
// whose system headers may predate the later fields.
struct LandlockRuleset {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;

  friend bool operator==(const LandlockRuleset&, const LandlockRuleset&) = default;
};

// The ruleset that, with no rule added, denies everything Landlock version `abi` can deny to
// the probe: every filesystem access, TCP bind and connect (from 4), abstract unix sockets and
// signals to processes outside it (from 6).
LandlockRuleset DenyAllRuleset(int abi);

// The calls that confine the process, so that tests can stand in for the kernel.
class ConfineSystem {
 public:
  virtual ~ConfineSystem() = default;

  // The kernel's Landlock version, or the errno of asking for it.
  virtual std::expected<int, SystemStatus> LandlockAbi() = 0;
  // Creates `ruleset` without rules and restricts the process to it.
  virtual SystemStatus RestrictSelf(const LandlockRuleset& ruleset) = 0;
  // Installs `program` as a seccomp filter of the process, with the handler that reports a
  // refused call on standard error and ends the process.
  virtual SystemStatus InstallFilter(std::span<const sock_filter> program) = 0;
};

// The calls of the Linux kernel.
class LinuxConfineSystem final : public ConfineSystem {
 public:
  std::expected<int, SystemStatus> LandlockAbi() override;
  SystemStatus RestrictSelf(const LandlockRuleset& ruleset) override;
  SystemStatus InstallFilter(std::span<const sock_filter> program) override;
};

// Takes from the process, for good, every right its loop does not use: Landlock denies TCP
// bind and connect, signals and abstract unix sockets outside the process and, with
// `what.files`, all filesystem access; then, with `what.system_calls`, a seccomp filter ends
// the process on any call outside LoopCallRules(), with `socket` the loop's socket. Whatever
// the kernel lacks is left out. Needs no_new_privs, which DropPrivileges sets.
Result<> Confine(ConfineSystem& system, Confinement what, int socket);

// The same on the real kernel, as far as this build confines.
Result<> Confine(int socket);

}  // namespace echoprobe
