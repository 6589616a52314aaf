#include "echo/resolve.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/read_file.h"
#include "base/system_error.h"

namespace echoprobe {
namespace {

// More than any real name service configuration; a larger file is read only this far.
constexpr std::size_t kMaxConfigurationSize = 1 << 20;

// What the C library's nsswitch.conf parser counts as white space (isspace in the C locale).
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The databases the C library knows in nsswitch.conf; lines for others it skips unread.
constexpr std::string_view kNameServiceDatabases[] = {
    "aliases",    "ethers",   "group",    "group_compat", "gshadow",       "hosts",
    "initgroups", "netgroup", "networks", "passwd",       "passwd_compat", "protocols",
    "publickey",  "rpc",      "services", "shadow",       "shadow_compat",
};

void SkipBlanks(std::string_view& text) {
  text.remove_prefix(std::min(text.find_first_not_of(kBlanks), text.size()));
}

// Takes the text before the first of `ends` (or all of it) off the front of `text`.
std::string_view TakeUntil(std::string_view& text, std::string_view ends) {
  const std::string_view word = text.substr(0, std::min(text.find_first_of(ends), text.size()));
  text.remove_prefix(word.size());
  return word;
}

bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
  return std::ranges::equal(left, right, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// Takes one bracket of actions, "[" ("!"? status "=" action)+ "]", off the front of `text`;
// false when it is malformed.
bool TakeActions(std::string_view& text) {
  constexpr std::string_view kWordEnds = " \t\n\v\f\r=]";
  text.remove_prefix(1);
  SkipBlanks(text);
  do {
    if (text.starts_with('!')) text.remove_prefix(1);
    const std::string_view status = TakeUntil(text, kWordEnds);
    if (!EqualsIgnoringCase(status, "success") && !EqualsIgnoringCase(status, "unavail") &&
        !EqualsIgnoringCase(status, "notfound") && !EqualsIgnoringCase(status, "tryagain"))
      return false;
    SkipBlanks(text);
    if (!text.starts_with('=')) return false;
    text.remove_prefix(1);
    SkipBlanks(text);
    const std::string_view action = TakeUntil(text, kWordEnds);
    if (!EqualsIgnoringCase(action, "return") && !EqualsIgnoringCase(action, "continue") &&
        !EqualsIgnoringCase(action, "merge"))
      return false;
    SkipBlanks(text);
  } while (!text.starts_with(']'));
  text.remove_prefix(1);
  return true;
}

// Whether a database's list of services ("files [NOTFOUND=return] dns") names the dns
// service, or nothing when the list is malformed.
std::optional<bool> ListsDns(std::string_view services) {
  bool dns = false;
  while (true) {
    SkipBlanks(services);
    // The C library ends the list, without an error, at a bracket where a service belongs.
    const std::string_view service = TakeUntil(services, " \t\n\v\f\r[");
    if (service.empty()) return dns;
    dns = dns || service == "dns";
    SkipBlanks(services);
    if (services.starts_with('[') && !TakeActions(services)) return std::nullopt;
  }
}

// The text of the file at `path`, or "" when it cannot be read.
std::string ReadConfiguration(std::string_view path) {
  return ReadFile(path, kMaxConfigurationSize).value_or("");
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

// The first name server of the C library's own reading of the resolver configuration, or ""
// when it has none. Which server answered, when several were asked in turn, a failed lookup
// does not tell; the error names the one asked first.
std::string FirstNameServer() {
  // A state of its own: the one getaddrinfo uses stays as it is.
  struct __res_state state{};
  if (res_ninit(&state) != 0) return "";
  std::string server;
  if (state.nscount > 0) {
    // An IPv6 server sits in the extension, its entry in nsaddr_list left without a family.
    const sockaddr_in6* ipv6 = state._u._ext.nsaddrs[0];
    if (ipv6 != nullptr)
      server = NameServerText(*ipv6);
    else if (state.nsaddr_list[0].sin_family == AF_INET)
      server = NameServerText(state.nsaddr_list[0]);
  }
  res_nclose(&state);
  return server;
}

// " on " and the name server a failed lookup asked, or "" when it asked none: the hosts
// database does not include DNS.
std::string AskedNameServer() {
  if (!HostsUseDns(ReadConfiguration(kNameServiceConfiguration))) return "";
  std::string server = FirstNameServer();
  return server.empty() ? "" : " on " + server;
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
    return Fail("lookup " + name + AskedNameServer() + ": " +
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

bool HostsUseDns(std::string_view configuration) {
  bool dns = true;  // the C library's default for hosts: "files dns"
  // Only lines that end in a newline count: the C library drops a last line without one.
  for (std::size_t end = configuration.find('\n'); end != std::string_view::npos;
       end = configuration.find('\n')) {
    std::string_view line = configuration.substr(0, end + 1);
    configuration.remove_prefix(end + 1);
    line = line.substr(0, line.find('\0'));  // it reads each line as a C string
    SkipBlanks(line);
    // "<database>:" or "<database> ", the colon optional; a line that has neither is skipped.
    const std::string_view database = TakeUntil(line, " \t\n\v\f\r:");
    if (database.empty() || line.empty()) continue;
    line.remove_prefix(std::min(line.find_first_not_of(" \t\n\v\f\r:"), line.size()));
    if (std::ranges::find(kNameServiceDatabases, database) == std::end(kNameServiceDatabases))
      continue;
    const std::optional<bool> listed = ListsDns(line);
    // One malformed line, of any database, and the C library keeps no services at all.
    if (!listed) return false;
    if (database == "hosts") dns = *listed;
  }
  return dns;
}

std::string AddressText(const in_addr& ipv4) {
  std::array<std::uint8_t, 4> bytes;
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
    text += if_indextoname(server.sin6_scope_id, zone) != nullptr
                ? std::string(zone)
                : std::to_string(server.sin6_scope_id);
  }
  text += "]:";
  text += std::to_string(ntohs(server.sin6_port));
  return text;
}

}  // namespace echoprobe
