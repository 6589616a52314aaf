/*
 * Turns binary socket addresses into text by appending to a string. The name server forms wrap the
 * plain address forms and add the port, and the IPv6 form hands an embedded IPv4 address to the
 * IPv4 one.
 */
#include "echo/address_text.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace echoprobe {

std::string AddressText(const in_addr& ipv4) {
  std::array<std::uint8_t, 4> bytes;
  // The address is in network byte order, so its bytes in memory are already the dotted parts from
  // left to right.
  std::memcpy(bytes.data(), &ipv4, bytes.size());
  std::string text;
  for (std::uint8_t byte : bytes) {
    if (!text.empty()) text += '.';
    text += std::to_string(byte);
  }
  return text;
}

std::string AddressText(const in6_addr& ipv6) {
  constexpr int kGroups = 8;
  std::array<std::uint16_t, kGroups> groups{};
  for (int i = 0; i < kGroups; ++i)
    groups[i] = static_cast<std::uint16_t>(ipv6.s6_addr[2 * i] << 8 | ipv6.s6_addr[2 * i + 1]);
  // The first longest run of zero groups, if two or more long.
  int run_start = -1;
  int run_length = 0;
  for (int i = 0; i < kGroups;) {
    int end = i;
    while (end < kGroups && groups[end] == 0) ++end;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (end - i > run_length && end - i >= 2) {
      run_start = i;
      run_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string text;
  for (int i = 0; i < kGroups; ++i) {
    if (i == run_start) {
      text += "::";
      // The loop's own increment steps over the run's last group.
      i += run_length - 1;
      continue;
    }
    if (i != 0 && !text.ends_with(':')) text += ':';
    // IPv4-compatible (::a.b.c.d) and IPv4-mapped (::ffff:a.b.c.d) addresses end in dotted form.
    if (i == 6 && run_start == 0 && (run_length == 6 || (run_length == 5 && groups[5] == 0xffff))) {
      in_addr ipv4{};
      std::memcpy(&ipv4, &ipv6.s6_addr[12], sizeof ipv4);
      text += AddressText(ipv4);
      break;
    }
    std::array<char, 4> hex;
    const auto written = std::to_chars(hex.begin(), hex.end(), groups[i], 16);
    text.append(hex.begin(), written.ptr);
  }
  return text;
}

std::string NameServerText(const sockaddr_in& server) {
  std::string text = AddressText(server.sin_addr);
  text += ':';
  text += std::to_string(ntohs(server.sin_port));
  return text;
}

std::string NameServerText(const sockaddr_in6& server) {
  std::string text = "[";
  text += AddressText(server.sin6_addr);
  if (server.sin6_scope_id != 0) {
    char zone[IF_NAMESIZE] = {};
    text += '%';
    // An interface that no longer has a name is shown by its index.
    text += if_indextoname(server.sin6_scope_id, zone) != nullptr
                ? std::string(zone)
                : std::to_string(server.sin6_scope_id);
  }
  text += "]:";
  text += std::to_string(ntohs(server.sin6_port));
  return text;
}

}  // namespace echoprobe
