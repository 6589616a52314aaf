// Feeds any text to the number reader and checks it against a plain reference for the forms
// without separators, and against itself for signs and separators.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "probe/options.h"

namespace echoprobe::fuzz {
namespace {

using Parsed = std::expected<std::int64_t, NumberError>;

constexpr std::string_view kNumberCharacters =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_+-";

// The digits of `text` after its base prefix, and the base; nothing when `text` is not a
// prefix followed by at least one digit of that base with no separator.
std::optional<std::pair<std::string_view, int>> PlainDigits(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
      default:
        break;
    }
  }
  if (base != 10) {
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;  // a leading zero alone means octal
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
  }
  return std::pair{text, base};
}

// What the reader must give for a sign, a prefix and digits with no separator; nothing for
// any other text.
std::optional<Parsed> Reference(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto digits = PlainDigits(text);
  if (!digits) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, status] = std::from_chars(
      digits->first.data(), digits->first.data() + digits->first.size(), magnitude, digits->second);
  if (status == std::errc::result_out_of_range) return std::unexpected(NumberError::kRange);
  Require(status == std::errc() && end == digits->first.data() + digits->first.size(),
          "reference reads every digit");
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMaxMagnitude - (negative ? 0 : 1)) return std::unexpected(NumberError::kRange);
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

bool IsAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether every "_" in an accepted `text` stands between two digits or between the base
// prefix and a digit: never first, last, doubled or next to the sign.
bool SeparatorsWellPlaced(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') continue;
    if (i == 0 || i + 1 == text.size()) return false;
    if (!IsAlphanumeric(text[i - 1]) || !IsAlphanumeric(text[i + 1])) return false;
  }
  return true;
}

void CheckText(std::string_view text) {
  const Parsed parsed = ParseInteger(text);
  Require(ParseInteger(text) == parsed, "the same text reads the same twice");

  if (const auto reference = Reference(text)) {
    Require(parsed == *reference, "plain numbers read as the reference reads them");
  }
  if (text.find_first_not_of(kNumberCharacters) != std::string_view::npos) {
    Require(!parsed.has_value(), "a character outside numbers is never accepted");
  }
  if (text.empty()) Require(parsed == Parsed(std::unexpected(NumberError::kSyntax)), "empty");
  if (!parsed) return;

  Require(ParseInteger(std::to_string(*parsed)) == parsed, "decimal form reads back");
  std::string_view unsigned_text = text;
  if (text[0] == '+' || text[0] == '-') unsigned_text.remove_prefix(1);
  if (const auto digits = PlainDigits(unsigned_text); digits && digits->first.size() >= 2) {
    std::string separated(text);
    separated.insert(separated.size() - 1, "_");
    Require(ParseInteger(separated) == parsed, "a separator between two digits changes nothing");
  }
  if (text.find('_') != std::string_view::npos) {
    Require(SeparatorsWellPlaced(text), "a separator stands only between digits");
    std::string plain(text);
    std::erase(plain, '_');
    Require(ParseInteger(plain) == parsed, "separators do not change the value");
  }
  if (text[0] != '+' && text[0] != '-') {
    Require(ParseInteger("+" + std::string(text)) == parsed, "a plus sign changes nothing");
    const Parsed negated = ParseInteger("-" + std::string(text));
    Require(negated.has_value() && *negated == -*parsed, "a minus sign negates");
  }
}

}  // namespace
}  // namespace echoprobe::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  echoprobe::fuzz::CheckText({reinterpret_cast<const char*>(data), size});
  return 0;
}
