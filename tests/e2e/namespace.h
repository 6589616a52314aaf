#pragma once

#include <string>

namespace echoprobe::e2e {

// Moves the calling thread (and every process and thread it starts afterwards) into a new,
// private network namespace whose loopback is up. Returns an error text, or "" on success.
// The namespace goes away with the last process in it. Needs root.
std::string EnterPrivateNetwork();

// Writes `value` to the sysctl file /proc/sys/`name` of the current network namespace
// (e.g. "net/ipv4/icmp_echo_ignore_all"). Returns an error text, or "" on success.
std::string SetSysctl(const std::string& name, const std::string& value);

}  // namespace echoprobe::e2e
