#include "probe/privilege.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"

namespace echoprobe {

namespace {

// The steps named in front of a system call's error text.
constexpr std::string_view kSetGroupIdsStep = "setresgid";
constexpr std::string_view kSetUserIdsStep = "setresuid";
constexpr std::string_view kClearAmbientStep = "clearing ambient capabilities";
constexpr std::string_view kSetCapabilitiesStep = "capset";
constexpr std::string_view kReadCapabilitiesStep = "capget";
constexpr std::string_view kForbidNewPrivilegesStep = "setting no_new_privs";
constexpr std::string_view kKeepCapabilitiesStep = "setting keep_caps";
constexpr std::string_view kForbidTracingStep = "making the process non-dumpable";

// "dropping privileges: " and the text.
std::unexpected<Error> DropFailure(std::string_view text) {
  return std::unexpected(Error(std::string(text)).Within(kDroppingPrivileges));
}

// "<step>: <system text>".
Error StepError(std::string_view step, SystemStatus status) {
  return SystemCallError(step, status);
}

// "dropping privileges: <step>: <system text>".
std::unexpected<Error> DropStepFailure(std::string_view step, SystemStatus status) {
  return std::unexpected(StepError(step, status).Within(kDroppingPrivileges));
}

bool IdsAreReal(const ProcessIds& ids) {
  return ids.effective_uid == ids.real_uid && ids.saved_uid == ids.real_uid &&
         ids.effective_gid == ids.real_gid && ids.saved_gid == ids.real_gid;
}

// Takes the real user and group IDs for good, keeping the permitted capabilities for the
// caller to narrow or clear.
Result<> ReturnToRealIds(PrivilegeSystem& system, const ProcessIds& ids) {
  if (SystemStatus status = system.KeepCapabilities(true); status != 0)
    return DropStepFailure(kKeepCapabilitiesStep, status);
  // The group first: once the user ID is ordinary, the group can no longer be changed.
  if (SystemStatus status = system.SetAllGroupIds(ids.real_gid); status != 0)
    return DropStepFailure(kSetGroupIdsStep, status);
  if (SystemStatus status = system.SetAllUserIds(ids.real_uid); status != 0)
    return DropStepFailure(kSetUserIdsStep, status);
  if (SystemStatus status = system.KeepCapabilities(false); status != 0)
    return DropStepFailure(kKeepCapabilitiesStep, status);
  // A change of user or group ID sets the dumpable flag to fs.suid_dumpable, which need not
  // be 0.
  return MakeUndumpable(system);
}

// Fails unless the IDs are the real ones and user ID 0 is out of reach.
Result<> CheckIdsAreReal(PrivilegeSystem& system) {
  if (!IdsAreReal(system.Ids())) return DropFailure(kIdsNotReal);
  if (system.TryBecomeRoot() == 0) return DropFailure(kRootRegainable);
  return {};
}

}  // namespace

IdentityChange DecideIdentityChange(const ProcessIds& ids) {
  // Root from a root shell has no one to return to; an ordinary user with a capability already
  // runs as itself.
  if (ids.real_uid == 0 || IdsAreReal(ids)) return IdentityChange::kKeep;
  return IdentityChange::kReturnToReal;
}

Result<> DropPrivileges(PrivilegeSystem& system) {
  const ProcessIds ids = system.Ids();
  const IdentityChange change = DecideIdentityChange(ids);
  if (change == IdentityChange::kReturnToReal) {
    if (auto returned = ReturnToRealIds(system, ids); !returned) return returned;
  }
  if (SystemStatus status = system.ClearAmbientCapabilities(); status != 0)
    return DropStepFailure(kClearAmbientStep, status);
  if (SystemStatus status = system.SetCapabilities({}); status != 0)
    return DropStepFailure(kSetCapabilitiesStep, status);
  if (SystemStatus status = system.ForbidNewPrivileges(); status != 0)
    return DropStepFailure(kForbidNewPrivilegesStep, status);

  auto capabilities = system.Capabilities();
  if (!capabilities) return DropStepFailure(kReadCapabilitiesStep, capabilities.error());
  if (capabilities->effective != 0 || capabilities->permitted != 0 ||
      capabilities->inheritable != 0)
    return DropFailure(kCapabilitiesRemain);
  if (change == IdentityChange::kReturnToReal) return CheckIdsAreReal(system);
  return {};
}

Result<> MakeUndumpable(PrivilegeSystem& system) {
  if (SystemStatus status = system.ForbidTracing(); status != 0)
    return DropStepFailure(kForbidTracingStep, status);
  return {};
}

Result<> NarrowPrivileges(PrivilegeSystem& system) {
  const ProcessIds ids = system.Ids();
  // Root from a root shell has nothing to narrow to: it keeps everything until the socket is
  // open, as DropPrivileges expects.
  if (ids.real_uid == 0) return {};
  const IdentityChange change = DecideIdentityChange(ids);
  if (change == IdentityChange::kReturnToReal) {
    if (auto returned = ReturnToRealIds(system, ids); !returned) return returned;
  }
  auto held = system.Capabilities();
  if (!held) return DropStepFailure(kReadCapabilitiesStep, held.error());
  // Nothing in effect and nothing to hand on: only the permitted CAP_NET_RAW stays, if held.
  const CapabilitySets narrowed{0, held->permitted & kRawNetworkCapability, 0};
  if (SystemStatus status = system.ClearAmbientCapabilities(); status != 0)
    return DropStepFailure(kClearAmbientStep, status);
  if (SystemStatus status = system.SetCapabilities(narrowed); status != 0)
    return DropStepFailure(kSetCapabilitiesStep, status);

  auto left = system.Capabilities();
  if (!left) return DropStepFailure(kReadCapabilitiesStep, left.error());
  if (left->effective != 0 || left->permitted != narrowed.permitted || left->inheritable != 0)
    return DropFailure(kCapabilitiesRemain);
  if (change == IdentityChange::kReturnToReal) return CheckIdsAreReal(system);
  return {};
}

Result<> RaiseRawNetwork(PrivilegeSystem& system) {
  auto held = system.Capabilities();
  if (!held) {
    return std::unexpected(
        StepError(kReadCapabilitiesStep, held.error()).Within(kRaisingRawNetwork));
  }
  // Root from a root shell has it in effect already; a process that was never granted it
  // goes on to the socket's own error.
  if (held->effective != 0 || (held->permitted & kRawNetworkCapability) == 0) return {};
  CapabilitySets raised = *held;
  raised.effective = kRawNetworkCapability;
  if (SystemStatus status = system.SetCapabilities(raised); status != 0) {
    return std::unexpected(StepError(kSetCapabilitiesStep, status).Within(kRaisingRawNetwork));
  }
  return {};
}

void LowerRawNetwork(PrivilegeSystem& system) {
  auto held = system.Capabilities();
  if (!held || held->effective != kRawNetworkCapability) return;
  CapabilitySets lowered = *held;
  lowered.effective = 0;
  [[maybe_unused]] const SystemStatus status = system.SetCapabilities(lowered);
}

Result<> DropPrivileges() {
  LinuxPrivilegeSystem system;
  return DropPrivileges(system);
}

Result<> NarrowPrivileges() {
  LinuxPrivilegeSystem system;
  return NarrowPrivileges(system);
}

Result<> RaiseRawNetwork() {
  LinuxPrivilegeSystem system;
  return RaiseRawNetwork(system);
}

void LowerRawNetwork() {
  LinuxPrivilegeSystem system;
  LowerRawNetwork(system);
}

ProcessIds LinuxPrivilegeSystem::Ids() {
  ProcessIds ids;
  getresuid(&ids.real_uid, &ids.effective_uid, &ids.saved_uid);
  getresgid(&ids.real_gid, &ids.effective_gid, &ids.saved_gid);
  return ids;
}

SystemStatus LinuxPrivilegeSystem::SetAllGroupIds(gid_t gid) {
  return StatusOf(setresgid(gid, gid, gid));
}

SystemStatus LinuxPrivilegeSystem::SetAllUserIds(uid_t uid) {
  return StatusOf(setresuid(uid, uid, uid));
}

SystemStatus LinuxPrivilegeSystem::TryBecomeRoot() { return StatusOf(setuid(0)); }

SystemStatus LinuxPrivilegeSystem::KeepCapabilities(bool keep) {
  return StatusOf(prctl(PR_SET_KEEPCAPS, keep ? 1 : 0, 0, 0, 0));
}

SystemStatus LinuxPrivilegeSystem::ClearAmbientCapabilities() {
  return echoprobe::ClearAmbientCapabilities();
}

SystemStatus LinuxPrivilegeSystem::SetCapabilities(const CapabilitySets& sets) {
  return WriteCapabilities(sets);
}

std::expected<CapabilitySets, SystemStatus> LinuxPrivilegeSystem::Capabilities() {
  return ReadCapabilities();
}

SystemStatus LinuxPrivilegeSystem::ForbidNewPrivileges() {
  return StatusOf(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
}

SystemStatus LinuxPrivilegeSystem::ForbidTracing() {
  return StatusOf(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
}

}  // namespace echoprobe
