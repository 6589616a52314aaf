#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace echoprobe::exporter {

// The error of a start that names no target and no targets file.
inline constexpr std::string_view kNoTargets =
    "no targets: name them as arguments or in --targets-file";

// The exporter from start to end: options, targets, the keeper, capabilities, signals, the
// HTTP side, then the probes until a stop signal.
Result<> Run(std::span<const std::string_view> arguments);

}  // namespace echoprobe::exporter
