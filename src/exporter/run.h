#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace echoprobe::exporter {

// The exporter from start to end: options, targets, the keeper, capabilities, signals, the
// HTTP side, then the probes until a stop signal.
Result<> Run(std::span<const std::string_view> arguments);

}  // namespace echoprobe::exporter
