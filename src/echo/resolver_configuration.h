#pragma once

#include <string>
#include <string_view>

namespace echoprobe {

// Where the C library reads which services look host names up.
inline constexpr std::string_view kNameServiceConfiguration = "/etc/nsswitch.conf";

// Whether the `hosts` database of a name service configuration (the text of nsswitch.conf)
// lists the dns service: its last `hosts` line that ends in a newline counts, or, without
// one, the C library's default "files dns". Only what decides whether a lookup asks a name
// server is read: which services a line lists, not whether its actions or the other
// databases' lines are well formed (a malformed line makes the C library drop every
// database's services, and so ask no server, where this still sees dns). What a service
// before dns returned, and so whether an action such as "[!UNAVAIL=return]" stopped the
// lookup before dns, is not known here either: a listed dns counts as asked.
bool HostsUseDns(std::string_view configuration);

// The first name server of the C library's own reading of /etc/resolv.conf
// ("198.18.0.53:53", "[fd00::53]:53"), or "" when it has none.
std::string FirstNameServer();

// The name server a failed lookup asked first, or "" when it asked none: the hosts database
// does not include DNS, or no server is configured. Which server answered, when several were
// asked in turn, a failed lookup does not tell.
std::string NameServerAsked();

}  // namespace echoprobe
