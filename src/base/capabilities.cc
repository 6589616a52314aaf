/*
 * Reads and replaces the calling thread's capability sets through raw system calls, joining each
 * set's two kernel words into 64 bits on reading and splitting them again on writing.
 */
#include "base/capabilities.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace echoprobe {

std::expected<CapabilitySets, int> ReadCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return std::unexpected(errno);
  // Version 3 splits each 64-bit set into a low and a high 32-bit word.
  auto join = [](std::uint32_t low, std::uint32_t high) {
    // Widening comes first because shifting a 32-bit word by 32 is undefined; bit 8 of the high
    // word becomes bit 40.
    return static_cast<std::uint64_t>(high) << 32 | low;
  };
  return CapabilitySets{join(data[0].effective, data[1].effective),
                        join(data[0].permitted, data[1].permitted),
                        join(data[0].inheritable, data[1].inheritable)};
}

int WriteCapabilities(const CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  auto low = [](std::uint64_t set) { return static_cast<std::uint32_t>(set); };
  auto high = [](std::uint64_t set) { return static_cast<std::uint32_t>(set >> 32); };
  // capset replaces all three sets, so to change one bit, start from what ReadCapabilities
  // returns.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{
      {low(sets.effective), low(sets.permitted), low(sets.inheritable)},
      {high(sets.effective), high(sets.permitted), high(sets.inheritable)},
  };
  return StatusOf(syscall(SYS_capset, &header, data));
}

int ClearAmbientCapabilities() {
  const int status = StatusOf(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0));
  // prctl fails with EINVAL for an option the kernel does not know.
  return status == EINVAL ? 0 : status;
}

}  // namespace echoprobe
