#pragma once

#include <netinet/in.h>

#include <string>

namespace echoprobe {

// The numeric text of an address, as inet_ntop writes it: "198.18.0.2"; for IPv6 lower-case
// hexadecimal with the first longest run of two or more zero groups as "::", and an embedded
// IPv4 address in dotted form for ::ffff:a.b.c.d and ::a.b.c.d. Written here rather than by
// inet_ntop, whose formatted printing faults pages of the C library in at every start.
std::string AddressText(const in_addr& ipv4);
std::string AddressText(const in6_addr& ipv6);

// How a lookup error names a name server: "address:port", "[address]:port" for IPv6, with
// the zone if it has one ("[fe80::1%eth0]:53").
std::string NameServerText(const sockaddr_in& server);
std::string NameServerText(const sockaddr_in6& server);

}  // namespace echoprobe
