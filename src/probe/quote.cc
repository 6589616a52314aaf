#include "probe/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace echoprobe {
namespace {

// An inclusive range of printable code points.
struct PrintableRange {
  char32_t first;
  char32_t last;
};

constexpr PrintableRange kPrintable[] = {
#include "probe/printable_table.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsPrintable(char32_t code_point) {
  const auto* range = std::upper_bound(
      std::begin(kPrintable), std::end(kPrintable), code_point,
      [](char32_t value, const PrintableRange& candidate) { return value < candidate.first; });
  if (range == std::begin(kPrintable)) return false;
  return code_point <= std::prev(range)->last;
}

// A code point decoded from the front of a UTF-8 text and the bytes it took.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// What a lead byte says about its sequence: its length (0 when the byte cannot lead one), the
// code point bits it carries, and the smallest code point that needs that length.
struct Lead {
  std::size_t length;
  char32_t bits;
  char32_t smallest;
};

Lead ReadLead(std::uint8_t byte) {
  if (byte < 0x80) return {1, byte, 0};
  // C0 and C1 could only start overlong forms of ASCII.
  if (byte >= 0xc2 && byte <= 0xdf) return {2, byte & 0x1fu, 0x80};
  if (byte >= 0xe0 && byte <= 0xef) return {3, byte & 0x0fu, 0x800};
  if (byte >= 0xf0 && byte <= 0xf4) return {4, byte & 0x07u, 0x10000};
  return {0, 0, 0};
}

// The code point at the front of `text`, or nothing when its first bytes are not valid UTF-8
// (stray continuation, truncated or overlong sequence, surrogate, above U+10FFFF).
std::optional<Decoded> DecodeUtf8(std::string_view text) {
  Lead lead = ReadLead(static_cast<std::uint8_t>(text.front()));
  if (lead.length == 0 || text.size() < lead.length) return std::nullopt;
  char32_t code_point = lead.bits;
  for (std::size_t i = 1; i < lead.length; ++i) {
    auto byte = static_cast<std::uint8_t>(text[i]);
    if ((byte & 0xc0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (byte & 0x3fu);
  }
  bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
  if (code_point < lead.smallest || surrogate || code_point > 0x10ffff) return std::nullopt;
  return Decoded{code_point, lead.length};
}

// Appends `prefix` and the lowest `digits` hex digits of `value`, most significant first.
void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xf];
}

// The two-character escape for `code_point`, or nothing when it has none.
std::optional<std::string_view> ShortEscape(char32_t code_point) {
  switch (code_point) {
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    case U'\a':
      return "\\a";
    case U'\b':
      return "\\b";
    case U'\f':
      return "\\f";
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    case U'\v':
      return "\\v";
  }
  return std::nullopt;
}

// Appends one well-formed code point, whose UTF-8 form is `encoded`, as it shows in quotes.
void AppendCodePoint(std::string& out, char32_t code_point, std::string_view encoded) {
  if (auto escape = ShortEscape(code_point)) {
    out += *escape;
  } else if (IsPrintable(code_point)) {
    out += encoded;
  } else if (code_point < 0x20 || code_point == 0x7f) {
    AppendHex(out, "\\x", code_point, 2);
  } else if (code_point <= 0xffff) {
    AppendHex(out, "\\u", code_point, 4);
  } else {
    AppendHex(out, "\\U", code_point, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    if (auto decoded = DecodeUtf8(text)) {
      AppendCodePoint(out, decoded->code_point, text.substr(0, decoded->length));
      text.remove_prefix(decoded->length);
    } else {
      AppendHex(out, "\\x", static_cast<std::uint8_t>(text.front()), 2);
      text.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

}  // namespace echoprobe
