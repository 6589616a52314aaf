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

// "lookup NAME on SERVER: REASON" for a failed lookup of `name`: `code` is what getaddrinfo
// answered (0 when it found no address), `system_error` the errno it left.
Error LookupFailure(std::string_view name, int code, int system_error);

// A literal IPv4 or IPv6 address (with an optional zone: "fe80::1%lo" or "fe80::1%2").
std::optional<Address> ParseLiteral(std::string_view text);

// The entry of a lookup result that the family rule picks for `name`: with ":" in the name
// the first IPv6 address, else the first IPv4 one (IPv4-mapped counting as IPv4), either
// falling back to the first entry.
const addrinfo* PickAddress(const addrinfo* list, std::string_view name);

}  // namespace echoprobe
