#pragma once

#include <array>
#include <span>

#include "probe/confine.h"

namespace echoprobe::exporter {

// The prober's life, in the child that the keeper forked for it: the raw sockets at
// kProberIPv4Socket and kProberIPv6Socket (where `socket_errors`, for IPv4 and IPv6, is 0),
// the exporter's end of their socket pair at kProberChannel, standard error the exporter's,
// and nothing else open. Sets the sockets up, confines the process for good (no file, no call
// outside its loop's: a refused call ends it with a line on standard error that names the
// call), then sends and receives for the exporter's targets until the exporter closes the
// channel.
[[noreturn]] void RunProber(std::array<int, 2> socket_errors);

// The calls the prober's loop makes, on this build's architecture.
std::span<const CallRule> ProberCallRules();

}  // namespace echoprobe::exporter
