#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/capabilities.h"
#include "base/error.h"

namespace echoprobe {

// The words in front of every failure to give privilege up.
inline constexpr std::string_view kDroppingPrivileges = "dropping privileges";
// Failures found when checking that privilege is gone for good.
inline constexpr std::string_view kIdsNotReal = "user or group ids differ from the real ones";
inline constexpr std::string_view kRootRegainable = "user id 0 can be regained";
inline constexpr std::string_view kCapabilitiesRemain = "capabilities remain";
// The words in front of a failure to raise the raw-network capability for the socket.
inline constexpr std::string_view kRaisingRawNetwork = "raising cap_net_raw";

// The real, effective and saved user and group IDs of the process.
struct ProcessIds {
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  uid_t saved_uid = 0;
  gid_t real_gid = 0;
  gid_t effective_gid = 0;
  gid_t saved_gid = 0;
};

// What happens to the process's identity when it narrows or drops privilege.
enum class IdentityChange {
  kKeep,          // an ordinary user with a capability, or root from a root shell
  kReturnToReal,  // set-user-ID or set-group-ID on behalf of an ordinary user
};

// Chooses the identity change for a process with `ids`; capabilities go in every case.
IdentityChange DecideIdentityChange(const ProcessIds& ids);

// An errno value from a system call, or 0 for success.
using SystemStatus = int;

// The calls that narrow, raise and give up privilege, so that tests can stand in for the kernel.
class PrivilegeSystem {
 public:
  virtual ~PrivilegeSystem() = default;

  // The process's user and group IDs.
  virtual ProcessIds Ids() = 0;
  // Sets the real, effective and saved group IDs to `gid` (setresgid).
  virtual SystemStatus SetAllGroupIds(gid_t gid) = 0;
  // Sets the real, effective and saved user IDs to `uid` (setresuid).
  virtual SystemStatus SetAllUserIds(uid_t uid) = 0;
  // Tries setuid(0); 0 means it worked.
  virtual SystemStatus TryBecomeRoot() = 0;
  // Keeps (true) or loses (false) the permitted set when the user IDs leave 0 (PR_SET_KEEPCAPS).
  virtual SystemStatus KeepCapabilities(bool keep) = 0;
  // Empties the ambient capability set.
  virtual SystemStatus ClearAmbientCapabilities() = 0;
  // Sets the effective, permitted and inheritable sets (capset).
  virtual SystemStatus SetCapabilities(const CapabilitySets& sets) = 0;
  // Reads the capability sets (capget).
  virtual std::expected<CapabilitySets, SystemStatus> Capabilities() = 0;
  // Sets no_new_privs, so that no later exec can grant privilege.
  virtual SystemStatus ForbidNewPrivileges() = 0;
  // Makes the process non-dumpable: /proc/PID belongs to root, and no process without
  // CAP_SYS_PTRACE may trace it or take its descriptors (pidfd_getfd).
  virtual SystemStatus ForbidTracing() = 0;
};

// The calls of the Linux kernel. Capability calls act on the calling thread alone: the probe
// runs on one thread from start to end, and starts none.
class LinuxPrivilegeSystem final : public PrivilegeSystem {
 public:
  ProcessIds Ids() override;
  SystemStatus SetAllGroupIds(gid_t gid) override;
  SystemStatus SetAllUserIds(uid_t uid) override;
  SystemStatus TryBecomeRoot() override;
  SystemStatus KeepCapabilities(bool keep) override;
  SystemStatus ClearAmbientCapabilities() override;
  SystemStatus SetCapabilities(const CapabilitySets& sets) override;
  std::expected<CapabilitySets, SystemStatus> Capabilities() override;
  SystemStatus ForbidNewPrivileges() override;
  SystemStatus ForbidTracing() override;
};

// Makes the process non-dumpable, in every mode, so that no other process of the same user
// can trace it or take its socket once privilege is gone.
Result<> MakeUndumpable(PrivilegeSystem& system);

// Narrows privilege at start, before the options are read, to what opening the socket needs.
// An ordinary user's process (set-user-ID or set-group-ID, or with file or ambient
// capabilities) takes its real user and group IDs for good and keeps CAP_NET_RAW alone, in the
// permitted set only, so that the name lookup runs with no privilege in effect. Run with real
// user ID 0 it keeps everything until DropPrivileges.
Result<> NarrowPrivileges(PrivilegeSystem& system);

// Puts CAP_NET_RAW into the effective set for the socket() call, when it is permitted and
// nothing is in effect yet; otherwise changes nothing, so that a process without it gets the
// socket's own error.
Result<> RaiseRawNetwork(PrivilegeSystem& system);

// Takes CAP_NET_RAW out of the effective set again when it is all that is there, as
// RaiseRawNetwork left it. A failure is not reported: DropPrivileges empties every set next,
// and checks.
void LowerRawNetwork(PrivilegeSystem& system);

// Gives up for good every privilege the open socket no longer needs, then checks that it is
// gone. Must run before any other thread starts.
Result<> DropPrivileges(PrivilegeSystem& system);

// The same on the real kernel.
Result<> DropPrivileges();
Result<> NarrowPrivileges();
Result<> RaiseRawNetwork();
void LowerRawNetwork();

}  // namespace echoprobe
