#include "main/options.h"

namespace echoprobe {

// Placeholder until the scanner lands.
Result<Options> ParseOptions(std::string_view, std::span<const std::string>, std::string&) {
  return Options{};
}

std::expected<std::int64_t, NumberError> ParseInteger(std::string_view) {
  return std::unexpected(NumberError::kSyntax);
}

}  // namespace echoprobe
