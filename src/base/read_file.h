#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace echoprobe {

// The first `limit` bytes (or fewer) of the regular file at `path`, read with plain system
// calls: the stream library, and its start-up cost, stay out of the binary. Nothing when the
// file cannot be opened or is not a regular file.
std::optional<std::string> ReadFile(std::string_view path, std::size_t limit);

}  // namespace echoprobe
