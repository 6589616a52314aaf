#pragma once

#include <linux/capability.h>

#include <cstdint>
#include <expected>

namespace echoprobe {

// CAP_NET_RAW, the right to open raw sockets, as a bit of a capability set.
inline constexpr std::uint64_t kRawNetworkCapability = std::uint64_t{1} << CAP_NET_RAW;

// The capability sets of the calling thread, bit N standing for capability N.
struct CapabilitySets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;

  bool operator==(const CapabilitySets&) const = default;
};

// The calling thread's capability sets (capget), or the error number.
std::expected<CapabilitySets, int> ReadCapabilities();

// Sets the calling thread's capability sets (capset): 0, or the error number.
int WriteCapabilities(const CapabilitySets& sets);

// Empties the ambient set: 0, or the error number. A kernel without an ambient set (before
// 4.3) has nothing to clear, which counts as done.
int ClearAmbientCapabilities();

}  // namespace echoprobe
