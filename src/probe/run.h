#pragma once

#include <span>

#include "base/error.h"

namespace echoprobe {

// Does all of the program's work for the process arguments, argument zero included (empty
// when the process had none).
Result<> run(std::span<char* const> arguments);

}  // namespace echoprobe
