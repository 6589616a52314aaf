/*
 * Changes the calling process's own capability sets and IDs: one function adds a single effective
 * bit, the other drops everything in steps and returns the error of the first step that fails.
 */
#include "exporter/capabilities.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/capabilities.h"
#include "base/system_error.h"

namespace echoprobe::exporter {

void RaiseNetRaw() {
  auto held = ReadCapabilities();
  if (!held || (held->permitted & kRawNetworkCapability) == 0) return;
  held->effective |= kRawNetworkCapability;
  (void)WriteCapabilities(*held);
}

Result<> GiveUpPrivilege() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return std::unexpected(SystemCallError("prctl", errno));
  const gid_t gid = getgid();
  const uid_t uid = getuid();
  // The saved ID is overwritten too; left alone, it would let the process switch back to the group
  // it started with.
  if (getegid() != gid && setresgid(gid, gid, gid) != 0)
    return std::unexpected(SystemCallError("setresgid", errno));
  if (geteuid() != uid && setresuid(uid, uid, uid) != 0)
    return std::unexpected(SystemCallError("setresuid", errno));
  if (const int status = ClearAmbientCapabilities(); status != 0)
    return std::unexpected(SystemCallError("clearing ambient capabilities", status));
  if (const int status = WriteCapabilities({}); status != 0)
    return std::unexpected(SystemCallError("capset", status));
  return {};
}

}  // namespace echoprobe::exporter
