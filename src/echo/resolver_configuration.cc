#include "echo/resolver_configuration.h"

#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <cstddef>

#include "base/read_file.h"
#include "echo/address_text.h"

namespace echoprobe {
namespace {

// More than any real name service configuration; a larger file is read only this far.
constexpr std::size_t kMaxConfigurationSize = 1 << 20;

// What the C library's nsswitch.conf reader counts as white space (isspace in the C locale).
constexpr std::string_view kBlanks = " \t\n\v\f\r";

void SkipBlanks(std::string_view& text) {
  text.remove_prefix(std::min(text.find_first_not_of(kBlanks), text.size()));
}

// Takes the text before the first of `ends` (or all of it) off the front of `text`.
std::string_view TakeUntil(std::string_view& text, std::string_view ends) {
  const std::string_view word = text.substr(0, std::min(text.find_first_of(ends), text.size()));
  text.remove_prefix(word.size());
  return word;
}

// Whether a database's list of services ("files [NOTFOUND=return] dns") names the dns
// service. The actions in brackets decide nothing here and are skipped unread.
bool ListsDns(std::string_view services) {
  bool dns = false;
  while (true) {
    SkipBlanks(services);
    // The C library ends the list at a bracket where a service belongs.
    const std::string_view service = TakeUntil(services, " \t\n\v\f\r[");
    if (service.empty()) return dns;
    dns = dns || service == "dns";
    SkipBlanks(services);
    if (services.starts_with('['))
      services.remove_prefix(std::min(services.find(']'), services.size()));
    if (services.starts_with(']')) services.remove_prefix(1);
  }
}

}  // namespace

bool HostsUseDns(std::string_view configuration) {
  bool dns = true;  // the C library's default for hosts: "files dns"
  // Only lines that end in a newline count: the C library drops a last line without one.
  for (std::size_t end = configuration.find('\n'); end != std::string_view::npos;
       end = configuration.find('\n')) {
    std::string_view line = configuration.substr(0, end + 1);
    configuration.remove_prefix(end + 1);
    line = line.substr(0, line.find('\0'));  // it reads each line as a C string
    SkipBlanks(line);
    // "hosts:" or "hosts ", the colon optional.
    if (TakeUntil(line, " \t\n\v\f\r:") != "hosts" || line.empty()) continue;
    line.remove_prefix(std::min(line.find_first_not_of(" \t\n\v\f\r:"), line.size()));
    dns = ListsDns(line);
  }
  return dns;
}

std::string FirstNameServer() {
  // A state of its own: the one getaddrinfo uses stays as it is.
  struct __res_state state{};
  if (res_ninit(&state) != 0) return "";
  std::string server;
  if (state.nscount > 0) {
    // The C library's own layout, not its interface: it keeps an IPv6 server in the
    // private extension _u._ext.nsaddrs and leaves that entry of nsaddr_list without a
    // family. FirstNameServer's test reads servers of both families through it, so a C
    // library that moves them shows there first.
    const sockaddr_in6* ipv6 = state._u._ext.nsaddrs[0];
    if (ipv6 != nullptr)
      server = NameServerText(*ipv6);
    else if (state.nsaddr_list[0].sin_family == AF_INET)
      server = NameServerText(state.nsaddr_list[0]);
  }
  res_nclose(&state);
  return server;
}

std::string NameServerAsked() {
  const std::string configuration =
      ReadFile(kNameServiceConfiguration, kMaxConfigurationSize).value_or("");
  return HostsUseDns(configuration) ? FirstNameServer() : "";
}

}  // namespace echoprobe
