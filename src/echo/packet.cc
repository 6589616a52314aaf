#include "echo/packet.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace echoprobe {
namespace {

// Writes `value` big-endian at the start of `out`.
template <typename T>
void PutBigEndian(std::span<std::uint8_t> out, T value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
  std::memcpy(out.data(), &bits, sizeof bits);
}

// Reads a big-endian T from the start of `in`.
template <typename T>
T GetBigEndian(std::span<const std::uint8_t> in) {
  std::make_unsigned_t<T> bits = 0;
  std::memcpy(&bits, in.data(), sizeof bits);
  if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
  return static_cast<T>(bits);
}

}  // namespace

[[gnu::hot]] std::uint8_t EchoRequestType(Family family) {
  switch (family) {
    case Family::kIPv4:
      return kIcmpEchoRequest;
    case Family::kIPv6:
      return kIcmp6EchoRequest;
  }
  return kIcmpEchoRequest;
}

[[gnu::hot]] std::uint8_t EchoReplyType(Family family) {
  switch (family) {
    case Family::kIPv4:
      return kIcmpEchoReply;
    case Family::kIPv6:
      return kIcmp6EchoReply;
  }
  return kIcmpEchoReply;
}

[[gnu::hot]] EchoMessage BuildEcho(Family family, const EchoFields& fields) {
  EchoMessage message{};
  const std::span<std::uint8_t> out(message);
  out[0] = fields.type;
  out[1] = fields.code;
  PutBigEndian(out.subspan(4), fields.identifier);
  PutBigEndian(out.subspan(6), fields.sequence);
  PutBigEndian(out.subspan(8), fields.send_time);
  std::copy(fields.uuid.begin(), fields.uuid.end(), out.begin() + 16);
  if (family == Family::kIPv4) PutBigEndian(out.subspan(2), InternetChecksum(message));
  return message;
}

[[gnu::hot]] std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
  // The benchmark helpers (bench/wire.cc) and the end-to-end fake peer keep copies of their
  // own on purpose, so that a fault here cannot hide in the tools that measure and test it.
  // One's-complement sum of big-endian 16-bit words, an odd last byte padded with zero. A
  // 32-bit accumulator cannot overflow below 128 KiB, far beyond any ICMP message.
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2)
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

[[gnu::hot]] EchoFields ReadEcho(std::span<const std::uint8_t> message) {
  EchoMessage padded{};
  std::copy_n(message.begin(), std::min(message.size(), padded.size()), padded.begin());
  const std::span<const std::uint8_t> in(padded);
  EchoFields fields;
  fields.type = in[0];
  fields.code = in[1];
  fields.identifier = GetBigEndian<std::uint16_t>(in.subspan(4));
  fields.sequence = GetBigEndian<std::uint16_t>(in.subspan(6));
  fields.send_time = GetBigEndian<std::int64_t>(in.subspan(8));
  std::copy_n(in.begin() + 16, fields.uuid.size(), fields.uuid.begin());
  return fields;
}

TrackingUuid MakeTrackingUuid(const std::array<std::uint8_t, 16>& random) {
  TrackingUuid uuid = random;
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // variant 10xx
  return uuid;
}

}  // namespace echoprobe
