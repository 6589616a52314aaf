#include "echo/resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/file_descriptor.h"
#include "base/system_error.h"

namespace echoprobe {
namespace {

// More than any real resolver configuration; a larger file is read only this far.
constexpr std::size_t kMaxConfigurationSize = 1 << 20;

// Takes the next blank-separated word off the front of `line`.
std::string_view NextWord(std::string_view& line) {
  constexpr std::string_view kBlanks = " \t\r";
  const std::size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find_first_of(kBlanks), line.size());
  const std::string_view word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

// An IPv4 address for `ipv4` (network order) with its dotted text.
Address FromIPv4(const in_addr& ipv4) {
  Address address;
  address.family = Family::kIPv4;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr = ipv4;
  std::memcpy(&address.socket_address, &destination, sizeof destination);
  address.length = sizeof destination;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ipv4, text, sizeof text);
  address.text = text;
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
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &ipv6, text, sizeof text);
  address.text = text;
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
  std::string reason = gai_strerror(code);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// The name server that the lookup asked, as the error names it.
std::string ConfiguredNameServer() {
  // Plain reads keep the stream library, and its start-up cost, out of the binary.
  std::string text;
  FileDescriptor file(open(std::string(kResolverConfiguration).c_str(), O_RDONLY | O_CLOEXEC));
  char chunk[4096];
  ssize_t got = 0;
  while (file.get() >= 0 && text.size() < kMaxConfigurationSize &&
         (got = read(file.get(), chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return FirstNameServer(text);
}

// Looks `name` up through the C library's resolver (hosts file, DNS, as configured).
Result<Address> LookUp(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* found = nullptr;
  const int code = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  const int system_error = errno;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  if (code != 0 || found == nullptr) {
    return Fail("lookup " + name + " on " + ConfiguredNameServer() + ": " +
                LookupReason(code != 0 ? code : EAI_NODATA, system_error));
  }
  const addrinfo& entry = *PickAddress(found, name);
  if (entry.ai_family == AF_INET) {
    return FromIPv4(reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr);
  }
  const auto& ipv6 = *reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
  char zone[IF_NAMESIZE] = {};
  const bool named = ipv6.sin6_scope_id != 0 && if_indextoname(ipv6.sin6_scope_id, zone);
  return FromIPv6(ipv6.sin6_addr, ipv6.sin6_scope_id, named ? zone : "");
}

}  // namespace

std::optional<Address> ParseLiteral(std::string_view text) {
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
    if (IsIPv4(*entry) != want_ipv6) return entry;
  }
  return list;
}

std::string FirstNameServer(std::string_view configuration) {
  while (!configuration.empty()) {
    const std::size_t end = configuration.find('\n');
    std::string_view line = configuration.substr(0, end);
    configuration.remove_prefix(end == std::string_view::npos ? configuration.size() : end + 1);
    const std::string_view keyword = NextWord(line);
    const std::string_view server = NextWord(line);
    if (keyword != "nameserver" || server.empty()) continue;
    const bool ipv6 = server.find(':') != std::string_view::npos;
    std::string named;
    if (ipv6) named += '[';
    named += server;
    named += ipv6 ? "]:53" : ":53";
    return named;
  }
  return std::string(kDefaultNameServer);
}

}  // namespace echoprobe
