#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.h"

namespace echoprobe {

// The words in front of every failure to give privilege up.
inline constexpr std::string_view kDroppingPrivileges = "dropping privileges";
// Failures found when checking that privilege is gone for good.
inline constexpr std::string_view kOtherThreadsRun = "other threads already run";
inline constexpr std::string_view kIdsNotReal = "user or group ids differ from the real ones";
inline constexpr std::string_view kRootRegainable = "user id 0 can be regained";
inline constexpr std::string_view kCapabilitiesRemain = "capabilities remain";

// The real, effective and saved user and group IDs of the process.
struct ProcessIds {
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  uid_t saved_uid = 0;
  gid_t real_gid = 0;
  gid_t effective_gid = 0;
  gid_t saved_gid = 0;
};

// The capability sets of the calling thread, bit N standing for capability N.
struct CapabilitySets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
};

// What happens to the process's identity once its socket is open.
enum class IdentityChange {
  kKeep,          // an ordinary user with a capability, or root from a root shell
  kReturnToReal,  // set-user-ID or set-group-ID on behalf of an ordinary user
};

// Chooses the identity change for a process with `ids`; capabilities go in every case.
IdentityChange DecideIdentityChange(const ProcessIds& ids);

// An errno value from a system call, or 0 for success.
using SystemStatus = int;

// The calls that give privilege up, so that tests can stand in for the kernel.
class PrivilegeSystem {
 public:
  virtual ~PrivilegeSystem() = default;

  // The process's user and group IDs.
  virtual ProcessIds Ids() = 0;
  // The number of threads in the process, or 0 when it cannot be told.
  virtual int ThreadCount() = 0;
  // Sets the real, effective and saved group IDs to `gid` (setresgid).
  virtual SystemStatus SetAllGroupIds(gid_t gid) = 0;
  // Sets the real, effective and saved user IDs to `uid` (setresuid).
  virtual SystemStatus SetAllUserIds(uid_t uid) = 0;
  // Tries setuid(0); 0 means it worked.
  virtual SystemStatus TryBecomeRoot() = 0;
  // Empties the ambient capability set.
  virtual SystemStatus ClearAmbientCapabilities() = 0;
  // Empties the effective, permitted and inheritable sets (capset).
  virtual SystemStatus ClearCapabilities() = 0;
  // Reads the capability sets (capget).
  virtual std::expected<CapabilitySets, SystemStatus> Capabilities() = 0;
  // Sets no_new_privs, so that no later exec can grant privilege.
  virtual SystemStatus ForbidNewPrivileges() = 0;
};

// The calls of the Linux kernel. Capability calls act on the calling thread alone, which is why
// DropPrivileges refuses to run beside other threads.
class LinuxPrivilegeSystem final : public PrivilegeSystem {
 public:
  ProcessIds Ids() override;
  int ThreadCount() override;
  SystemStatus SetAllGroupIds(gid_t gid) override;
  SystemStatus SetAllUserIds(uid_t uid) override;
  SystemStatus TryBecomeRoot() override;
  SystemStatus ClearAmbientCapabilities() override;
  SystemStatus ClearCapabilities() override;
  std::expected<CapabilitySets, SystemStatus> Capabilities() override;
  SystemStatus ForbidNewPrivileges() override;
};

// Gives up for good every privilege the open socket no longer needs, then checks that it is
// gone. Must run before any other thread starts.
Result<> DropPrivileges(PrivilegeSystem& system);

// The same on the real kernel.
Result<> DropPrivileges();

}  // namespace echoprobe
