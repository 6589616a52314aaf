#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "main/privilege.h"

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

// The system calls the probe makes once it is running: the echo loop, its log and report
// lines, and the end of the process.
std::span<const int> LoopSystemCalls();

// A seccomp program that allows the calls in `allowed` (mmap only without PROT_EXEC, kill only
// of SIGPIPE at the process `self`) made by the architecture of this build, and kills the
// process on any other call, on any call of another architecture and, on x86-64, on any x32
// call.
std::vector<sock_filter> SystemCallFilter(std::span<const int> allowed, std::uint32_t self);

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
  // Installs `program` as a seccomp filter of the process.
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
// `what.files`, all filesystem access; then, with `what.system_calls`, a seccomp filter kills
// the process on any call outside LoopSystemCalls(). Whatever the kernel lacks is left out.
// Needs no_new_privs, which DropPrivileges sets.
Result<> Confine(ConfineSystem& system, Confinement what);

// The same on the real kernel, as far as this build confines.
Result<> Confine();

}  // namespace echoprobe
