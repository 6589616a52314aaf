#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace echoprobe {

// The IP version a session speaks: ICMP over IPv4 or ICMPv6 over IPv6.
enum class Family { kIPv4, kIPv6 };

// The 16 random bytes (RFC 4122 version 4) that mark the requests of one session.
using TrackingUuid = std::array<std::uint8_t, 16>;

// An echo message as we send it: the 8-byte ICMP header and 24 bytes of data.
inline constexpr std::size_t kEchoMessageSize = 32;
using EchoMessage = std::array<std::uint8_t, kEchoMessageSize>;

// ICMP (RFC 792) and ICMPv6 (RFC 4443) echo types.
inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::uint8_t kIcmp6EchoRequest = 128;
inline constexpr std::uint8_t kIcmp6EchoReply = 129;

// The echo request type of `family`.
std::uint8_t EchoRequestType(Family family);
// The echo reply type of `family`.
std::uint8_t EchoReplyType(Family family);

// The fields of an echo message with our data layout: send time, then tracking UUID.
struct EchoFields {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  std::int64_t send_time = 0;  // nanoseconds since 1970-01-01 00:00:00 UTC
  TrackingUuid uuid{};
};

// The 32 bytes of an echo message, multi-byte fields big-endian. Over IPv4 it carries its
// RFC 1071 checksum; over IPv6 the checksum is 0 and the kernel fills it in.
EchoMessage BuildEcho(Family family, const EchoFields& fields);

// The Internet checksum (RFC 1071) of `bytes`, in host order.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes);

// The fields in the first 32 bytes of an ICMP message, bytes past its end read as zero.
EchoFields ReadEcho(std::span<const std::uint8_t> message);

// A tracking UUID from 16 random bytes: the version (4) and variant (RFC 4122) bits set.
TrackingUuid MakeTrackingUuid(const std::array<std::uint8_t, 16>& random);

}  // namespace echoprobe
