/*
 * Turns the text naming a peer into one socket address with its printable form. Resolve refuses
 * empty text, then tries the text as a literal, and only what is no literal reaches getaddrinfo,
 * where PickAddress chooses one entry of the list. Both routes end in FromIPv4 or FromIPv6, so a
 * mapped IPv6 address becomes IPv4 whichever way it came. A failed lookup gets its text from
 * LookupFailure, which also names the server when there is one.
 */
#include "echo/resolve.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/system_error.h"
#include "echo/address_text.h"
#include "echo/resolver_configuration.h"

namespace echoprobe {
namespace {

// An IPv4 address for `ipv4` (network order) with its dotted text.
Address FromIPv4(const in_addr& ipv4) {
  Address address;
  address.family = Family::kIPv4;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr = ipv4;
  std::memcpy(&address.socket_address, &destination, sizeof destination);
  address.length = sizeof destination;
  address.text = AddressText(ipv4);
  return address;
}

// An IPv6 address, or the IPv4 address it maps (::ffff:a.b.c.d), which is pinged over IPv4.
Address FromIPv6(const in6_addr& ipv6, std::uint32_t scope_id, std::string_view zone) {
  if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
    in_addr ipv4{};
    std::memcpy(&ipv4, &ipv6.s6_addr[12], sizeof ipv4);
    return FromIPv4(ipv4);
  }
  Address address;
  address.family = Family::kIPv6;
  sockaddr_in6 destination{};
  destination.sin6_family = AF_INET6;
  destination.sin6_addr = ipv6;
  destination.sin6_scope_id = scope_id;
  std::memcpy(&address.socket_address, &destination, sizeof destination);
  address.length = sizeof destination;
  address.text = AddressText(ipv6);
  if (!zone.empty()) {
    address.text += '%';
    address.text += zone;
  }
  return address;
}

// The interface index that a zone names, by number or by interface name; 0 when unknown.
std::uint32_t ZoneIndex(std::string_view zone) {
  std::uint32_t index = 0;
  const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  // The number must fill the whole zone: "2" is index 2, while "2x" stops early and is tried as an
  // interface name.
  if (error == std::errc() && end == zone.data() + zone.size()) return index;
  return if_nametoindex(std::string(zone).c_str());
}

// Whether `entry` is an IPv4 address, counting IPv4-mapped IPv6 addresses.
bool IsIPv4(const addrinfo& entry) {
  if (entry.ai_family == AF_INET) return true;
  const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
  return entry.ai_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&ipv6->sin6_addr);
}

// The reason a lookup failed, as its error text ends.
std::string LookupReason(int code, int system_error) {
  switch (code) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return std::string(kNoSuchHost);
    case EAI_SYSTEM:
      return SystemErrorText(system_error);
  }
  return LibraryMessageText(gai_strerror(code));
}

// Looks `name` up through the C library's resolver (hosts file, DNS, as configured).
Result<Address> LookUp(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* found = nullptr;
  const int code = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  // Saved at once, since later calls may overwrite errno and EAI_SYSTEM has its reason only there.
  const int system_error = errno;
  // Frees the list on every return; the addresses built below copy what they need out of it. A
  // null list is not passed to freeaddrinfo.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  if (code != 0 || found == nullptr)
    return std::unexpected(LookupFailure(name, code, system_error));
  const addrinfo& entry = *PickAddress(found, name);
  if (entry.ai_family == AF_INET) {
    return FromIPv4(reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr);
  }
  const auto& ipv6 = *reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
  char zone[IF_NAMESIZE] = {};
  // When the index has no name, the text goes without a zone, but the socket address still carries
  // the scope.
  const bool named = ipv6.sin6_scope_id != 0 && if_indextoname(ipv6.sin6_scope_id, zone);
  return FromIPv6(ipv6.sin6_addr, ipv6.sin6_scope_id, named ? zone : "");
}

}  // namespace

Error LookupFailure(std::string_view name, int code, int system_error) {
  const std::string server = NameServerAsked();
  // Code 0 means success with an empty list; as EAI_NODATA it reads "no such host".
  return Error(LookupReason(code != 0 ? code : EAI_NODATA, system_error))
      .Within("lookup " + std::string(name) + (server.empty() ? "" : " on " + server));
}

std::optional<Address> ParseLiteral(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string whole(text);
  in_addr ipv4{};
  if (inet_pton(AF_INET, whole.c_str(), &ipv4) == 1) return FromIPv4(ipv4);

  const std::size_t percent = text.find('%');
  const std::string host(text.substr(0, percent));
  in6_addr ipv6{};
  if (inet_pton(AF_INET6, host.c_str(), &ipv6) != 1) return std::nullopt;
  if (percent == std::string_view::npos) return FromIPv6(ipv6, 0, "");
  const std::string_view zone = text.substr(percent + 1);
  const std::uint32_t index = zone.empty() ? 0 : ZoneIndex(zone);
  // An empty zone, "0" or an unknown interface makes the text no literal, so Resolve goes on to
  // look it up as a name.
  if (index == 0) return std::nullopt;
  return FromIPv6(ipv6, index, zone);
}

Result<Address> Resolve(std::string_view name) {
  if (name.empty()) return Fail(std::string(kEmptyAddress));
  if (auto literal = ParseLiteral(name)) return *std::move(literal);
  return LookUp(std::string(name));
}

const addrinfo* PickAddress(const addrinfo* list, std::string_view name) {
  const bool want_ipv6 = name.find(':') != std::string_view::npos;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // True for an IPv4 entry when IPv4 is wanted and for any other entry when IPv6 is.
    if (IsIPv4(*entry) != want_ipv6) return entry;
  }
  return list;
}

}  // namespace echoprobe
