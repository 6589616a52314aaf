#pragma once

#include <chrono>

namespace echoprobe::exporter {

// A point on the exporter's monotonic clock, as time since its epoch; passed in, so that
// periods, back-off and grace are tested without waiting.
using Moment = std::chrono::steady_clock::duration;

}  // namespace echoprobe::exporter
