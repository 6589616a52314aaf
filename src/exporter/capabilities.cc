#include "exporter/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace echoprobe::exporter {
namespace {

constexpr unsigned kNetRawBit = 1U << CAP_NET_RAW;  // CAP_NET_RAW is in the first word

}  // namespace

void RaiseNetRaw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0 || (data[0].permitted & kNetRawBit) == 0) return;
  data[0].effective |= kNetRawBit;
  syscall(SYS_capset, &header, data);
}

Result<> GiveUpPrivilege() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return std::unexpected(SystemCallError("prctl", errno));
  const gid_t gid = getgid();
  const uid_t uid = getuid();
  if (getegid() != gid && setresgid(gid, gid, gid) != 0)
    return std::unexpected(SystemCallError("setresgid", errno));
  if (geteuid() != uid && setresuid(uid, uid, uid) != 0)
    return std::unexpected(SystemCallError("setresuid", errno));
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return std::unexpected(SystemCallError("clearing ambient capabilities", errno));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capset, &header, data) != 0)
    return std::unexpected(SystemCallError("capset", errno));
  return {};
}

}  // namespace echoprobe::exporter
