/*
 * Shrinks the process's capability sets through raw capget and capset calls that leave the
 * effective set empty. LowerCapabilities has to run before PassOnNetRaw: the kernel raises a
 * capability into the ambient set only while it is both permitted and inheritable, which is the
 * state LowerCapabilities leaves CAP_NET_RAW in.
 */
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

bool SetCapabilities(unsigned permitted, unsigned inheritable) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 sets are 64 bits wide, split over two words; the second stays zero, so capabilities
  // numbered 32 and up are dropped.
  __user_cap_data_struct data[2] = {{0, permitted, inheritable}, {0, 0, 0}};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

Result<bool> LowerCapabilities() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return std::unexpected(SystemCallError("prctl", errno));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    return std::unexpected(SystemCallError("capget", errno));
  }
  const bool keep = (data[0].permitted & kNetRawBit) != 0;
  const unsigned kept = keep ? kNetRawBit : 0;
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return std::unexpected(SystemCallError("clearing ambient capabilities", errno));
  }
  if (!SetCapabilities(kept, kept)) return std::unexpected(SystemCallError("capset", errno));
  return keep;
}

bool DropAllCapabilities() { return SetCapabilities(0, 0); }

bool PassOnNetRaw() { return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0) == 0; }

}  // namespace echoprobe::exporter
