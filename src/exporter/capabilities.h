#pragma once

#include "base/error.h"

namespace echoprobe::exporter {

// Puts CAP_NET_RAW into the effective set when it is permitted, for the raw sockets' socket()
// calls alone; otherwise changes nothing, so that those calls fail with the kernel's error.
void RaiseNetRaw();

// Gives up every privilege for good: a set-user-ID or set-group-ID start takes the real user
// and group IDs, every capability set and the ambient set are emptied, and the process is made
// non-dumpable, so that no process of the same user can trace it or take its descriptors.
Result<> GiveUpPrivilege();

}  // namespace echoprobe::exporter
