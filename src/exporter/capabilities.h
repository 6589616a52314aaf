#pragma once

#include "base/error.h"

namespace echoprobe::exporter {

// Leaves the exporter with no capability in effect: CAP_NET_RAW, when it was given one, is
// kept only in the permitted and inheritable sets, to be passed on to the probes as an
// ambient capability; every other capability and the ambient set are emptied. Makes the
// process non-dumpable, so that no process of the same user can trace it for what it keeps.
// True when the probes are to be given CAP_NET_RAW.
Result<bool> LowerCapabilities();

// Drops every capability of the calling process. Safe between fork and exec.
bool DropAllCapabilities();

// Raises CAP_NET_RAW into the ambient set, so that the program about to be executed holds it.
// Safe between fork and exec.
bool PassOnNetRaw();

}  // namespace echoprobe::exporter
