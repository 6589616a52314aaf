// Quotes any bytes and checks the quoted form: in double quotes, valid UTF-8, free of raw
// control characters, and read back by a plain unquoting to exactly the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "probe/quote.h"

namespace echoprobe::fuzz {
namespace {

// One code point decoded from the front of `text`, and its length in bytes.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The strict UTF-8 decoding of the sequence at the front of `text`: no overlong forms, no
// surrogates, nothing above U+10FFFF. Nothing when the sequence is not valid.
std::optional<Decoded> DecodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t minimum = 0;
  char32_t code_point = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, minimum = 0x80, code_point = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, minimum = 0x800, code_point = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, minimum = 0x10000, code_point = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (byte(i) & 0x3f);
  }
  if (code_point < minimum || code_point > 0x10ffff) return std::nullopt;
  if (code_point >= 0xd800 && code_point <= 0xdfff) return std::nullopt;
  return Decoded{code_point, length};
}

// Code points that must never stand raw in a quoted text.
bool IsControl(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) || code_point == 0x2028 ||
         code_point == 0x2029;
}

bool IsPrintableAscii(std::uint32_t value) { return value >= 0x20 && value < 0x7f; }

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The value of `digits` hexadecimal digits at the front of `text`.
std::optional<std::uint32_t> ReadHex(std::string_view text, std::size_t digits) {
  if (text.size() < digits) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The byte or code point that the escape after a backslash at the front of `text` stands
// for, appended to `out`; the length of the escape, or nothing when it is not one.
std::optional<std::size_t> Unescape(std::string_view text, std::string& out) {
  if (text.empty()) return std::nullopt;
  constexpr std::string_view kSingles = "abfnrtv\\\"";
  constexpr std::string_view kMeanings = "\a\b\f\n\r\t\v\\\"";
  if (const std::size_t at = kSingles.find(text[0]); at != std::string_view::npos) {
    out += kMeanings[at];
    return 1;
  }
  const std::size_t digits = text[0] == 'x' ? 2 : text[0] == 'u' ? 4 : text[0] == 'U' ? 8 : 0;
  if (digits == 0) return std::nullopt;
  const auto value = ReadHex(text.substr(1), digits);
  if (!value) return std::nullopt;
  Require(!IsPrintableAscii(*value), "printable ASCII is never escaped by number");
  if (digits == 2) {
    Require(std::string_view("\a\b\f\n\r\t\v").find(static_cast<char>(*value)) ==
                std::string_view::npos,
            "a character with a short escape takes it");
    out += static_cast<char>(*value);
  } else {
    Require(*value <= 0x10ffff && (*value < 0xd800 || *value > 0xdfff), "escaped code point");
    Require(*value >= 0x80, "ASCII is escaped as a byte, not as a code point");
    Require(digits == 4 || *value > 0xffff, "a code point below U+10000 takes four digits");
    AppendUtf8(out, static_cast<char32_t>(*value));
  }
  return 1 + digits;
}

// The text that `quoted` stands for; nothing when it is not a well-formed quoted text.
std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!inner.empty()) {
    if (inner[0] == '"') return std::nullopt;
    if (inner[0] != '\\') {
      out += inner[0];
      inner.remove_prefix(1);
      continue;
    }
    const auto length = Unescape(inner.substr(1), out);
    if (!length) return std::nullopt;
    inner.remove_prefix(1 + *length);
  }
  return out;
}

void CheckQuote(std::string_view text) {
  const std::string quoted = Quote(text);
  Require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
          "the quoted text starts and ends with a double quote");

  for (std::string_view rest = quoted; !rest.empty();) {
    const auto decoded = DecodeUtf8(rest);
    if (!decoded) Fail("the quoted text is valid UTF-8");
    Require(!IsControl(decoded->code_point), "no raw control character in the quoted text");
    rest.remove_prefix(decoded->length);
  }

  const auto unquoted = Unquote(quoted);
  if (!unquoted) Fail("the quoted text is well formed");
  Require(*unquoted == text, "unquoting gives back the input exactly");

  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return IsPrintableAscii(static_cast<unsigned char>(c)) && c != '"' && c != '\\';
  });
  if (plain) Require(quoted.size() == text.size() + 2, "plain text is only put in quotes");
}

}  // namespace
}  // namespace echoprobe::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  echoprobe::fuzz::CheckQuote({reinterpret_cast<const char*>(data), size});
  return 0;
}
