#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace echoprobe {

inline constexpr std::string_view kDefaultAddress = "one.one.one.one";
inline constexpr std::string_view kDefaultFormat = "csv";

// The three command-line options after a successful scan.
struct Options {
  std::string address{kDefaultAddress};  // -d
  std::int64_t limit = 0;                // -c; 0 or below means no limit
  std::string format{kDefaultFormat};    // -o
};

// Scans `arguments` (those after argument zero). Messages and the usage listing, which name
// the option set `program_name`, are appended to `diagnostics` for standard error.
Result<Options> ParseOptions(std::string_view program_name, std::span<const std::string> arguments,
                             std::string& diagnostics);

// The usage listing for standard error, naming the option set `program_name`.
std::string UsageListing(std::string_view program_name);

// Why a text is not a signed 64-bit integer: not well formed, or outside the range.
enum class NumberError { kSyntax, kRange };

// Reads a signed 64-bit integer with an optional sign, base prefix and digit separators.
std::expected<std::int64_t, NumberError> ParseInteger(std::string_view text);

}  // namespace echoprobe
