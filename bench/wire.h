#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "echo/packet.h"

// What the benchmark helpers share: raw ICMP sockets with kernel receive timestamps, and the
// clocks those timestamps are compared with. The private network comes from the end-to-end
// tests' namespace helpers (tests/e2e/namespace.h), which the helpers link.
namespace echoprobe::bench {

// The real-time clock in nanoseconds since 1970: the clock of SO_TIMESTAMPNS.
std::int64_t RealtimeNow();

// The monotonic clock in nanoseconds, for pacing.
std::int64_t MonotonicNow();

// Sleeps until the clock `clock_id` reads `deadline` nanoseconds.
void SleepUntil(clockid_t clock_id, std::int64_t deadline);

// A literal IPv4 or IPv6 address ready for sendto.
struct Address {
  int family = AF_UNSPEC;
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Reads a literal address; nothing when `text` is neither IPv4 nor IPv6.
std::optional<Address> ParseAddress(std::string_view text);

// True for 127.0.0.0/8 and ::1.
bool IsLoopback(const Address& address);

// The IP version of the socket address family `family` (AF_INET or AF_INET6), whose echo
// types echo/packet.h gives.
Family FamilyOf(int family);

// The first four data bytes of every flood message, so that the listener can drop them.
inline constexpr std::uint32_t kFloodMarker = 0x464c4f44;

// Opens a raw ICMP (AF_INET) or ICMPv6 (AF_INET6) socket, with SO_TIMESTAMPNS when
// `timestamps`; -1 with errno set on failure.
int OpenRawSocket(int family, bool timestamps);

// Makes the socket accept nothing: for sockets that only send.
bool DropEverything(int fd);

// Makes the socket drop flood messages (echo replies carrying kFloodMarker).
bool DropFlood(int fd, int family);

// One datagram read with its kernel receive time.
struct Stamped {
  std::size_t size = 0;   // bytes of the datagram kept in the buffer
  std::int64_t time = 0;  // kernel receive time, real-time clock nanoseconds
  sockaddr_storage from{};
  socklen_t from_length = 0;
};

// Reads one datagram into `buffer` without blocking; nothing when none is waiting.
std::optional<Stamped> ReceiveStamped(int fd, std::span<std::uint8_t> buffer);

// Waits with no timeout until `fd` is readable (true) or `stop_fd` is (false). The measuring
// threads wait this way rather than polling on a period, so that no timer of theirs fires
// beside the probe: one that fires within a wait's timer slack ends that wait early.
bool WaitReadable(int fd, int stop_fd);

// The ICMP message in what a raw socket of `family` delivered (IPv4: after the IP header).
std::span<const std::uint8_t> IcmpOf(int family, std::span<const std::uint8_t> delivered);

// The Internet checksum (RFC 1071) of `bytes`, ready to store in network order. A copy of the
// probe's own on purpose: a measuring tool that shared the probe's code would share its faults.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes);

// Big-endian 16-bit field at `offset`.
std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t offset);

// Stores `value` big-endian at `offset`.
void Write16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value);

// Lets the calling thread run under SCHED_FIFO at `priority` (processes it forks afterwards
// run under the normal policy); false when refused.
bool RunRealtime(int priority);

}  // namespace echoprobe::bench
