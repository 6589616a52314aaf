#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "echo/packet.h"

namespace echoprobe {

inline constexpr std::string_view kEmptyAddress = "addr cannot be empty";
inline constexpr std::string_view kNoSuchHost = "no such host";
// Where the C library reads which services look host names up.
inline constexpr std::string_view kNameServiceConfiguration = "/etc/nsswitch.conf";

// A resolved peer: where requests go, and how errors name it.
struct Address {
  Family family = Family::kIPv4;
  sockaddr_storage socket_address{};  // sockaddr_in or sockaddr_in6, port 0
  socklen_t length = 0;
  std::string text;  // numeric, IPv6 with its zone: "198.18.0.2", "fe80::1%lo"
};

// Resolves `name` once: a literal address directly, a host name through the C library's
// resolver. Text with ":" takes the first IPv6 address found, other text the first IPv4
// one, either falling back to the first address. An IPv4-mapped IPv6 address is IPv4.
Result<Address> Resolve(std::string_view name);

// A literal IPv4 or IPv6 address (with an optional zone: "fe80::1%lo" or "fe80::1%2").
std::optional<Address> ParseLiteral(std::string_view text);

// The entry of a lookup result that the family rule picks for `name`: with ":" in the name
// the first IPv6 address, else the first IPv4 one (IPv4-mapped counting as IPv4), either
// falling back to the first entry.
const addrinfo* PickAddress(const addrinfo* list, std::string_view name);

// Whether the `hosts` database of a name service configuration (the text of nsswitch.conf)
// lists the dns service, read as the C library reads it: its last `hosts` line counts, or,
// without one, the default "files dns"; a malformed line of any database leaves it no services.
// What a service before dns returned, and so whether an action such as "[!UNAVAIL=return]"
// stopped the lookup before dns, is not known here: a listed dns counts as asked.
bool HostsUseDns(std::string_view configuration);

// The numeric text of an address, as inet_ntop writes it: "198.18.0.2"; for IPv6 lower-case
// hexadecimal with the first longest run of two or more zero groups as "::", and an embedded
// IPv4 address in dotted form for ::ffff:a.b.c.d and ::a.b.c.d. Written here rather than by
// inet_ntop, whose formatted printing costs every start some 20 us of page faults.
std::string AddressText(const in_addr& ipv4);
std::string AddressText(const in6_addr& ipv6);

// How a lookup error names a name server: "address:port", "[address]:port" for IPv6, with
// the zone if it has one ("[fe80::1%eth0]:53").
std::string NameServerText(const sockaddr_in& server);
std::string NameServerText(const sockaddr_in6& server);

}  // namespace echoprobe
