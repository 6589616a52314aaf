#include "probe/options.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

#include "probe/quote.h"

namespace echoprobe {
namespace {

// The messages of the scan; each %-verb stands for one argument, in order.
constexpr std::string_view kBadFlagSyntax = "bad flag syntax: %s";
constexpr std::string_view kNotDefined = "flag provided but not defined: -%s";
constexpr std::string_view kNeedsArgument = "flag needs an argument: -%s";
constexpr std::string_view kInvalidValue = "invalid value %q for flag -%s: %v";
constexpr std::string_view kHelpRequested = "flag: help requested";
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kOutOfRange = "value out of range";

constexpr std::string_view kUsageOf = "Usage of %s:\n";
constexpr std::string_view kUsageUnnamed = "Usage:\n";
constexpr std::string_view kUsageOption = "  -%s %s\n    \t%s";
constexpr std::string_view kUsageDefault = " (default %q)";

// One command-line option: how it shows in the usage listing and where its value goes.
struct OptionSpec {
  std::string_view name;
  std::string_view type_word;
  std::string_view usage;
  std::string_view default_text;  // empty when the default is the zero value of the type
  Result<> (*set)(Options& options, std::string_view value);
};

Result<> SetAddress(Options& options, std::string_view value);
Result<> SetLimit(Options& options, std::string_view value);
Result<> SetFormat(Options& options, std::string_view value);

// In the order in which they are defined; the usage listing sorts them by name.
constexpr std::array<OptionSpec, 3> kOptionSpecs{{
    {"d", "string", "address to ping", kDefaultAddress, SetAddress},
    {"c", "int", "limit pings", "", SetLimit},
    {"o", "string", "output format (csv, json)", kDefaultFormat, SetFormat},
}};

// `pattern` with each two-character %-verb replaced by the next of `arguments`.
std::string Substitute(std::string_view pattern,
                       std::initializer_list<std::string_view> arguments) {
  std::string out;
  const auto* argument = arguments.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && argument != arguments.end()) {
      out += *argument++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string_view NumberErrorText(NumberError error) {
  switch (error) {
    case NumberError::kSyntax:
      return kParseError;
    case NumberError::kRange:
      return kOutOfRange;
  }
  std::unreachable();
}

Result<> SetAddress(Options& options, std::string_view value) {
  options.address = value;
  return {};
}

Result<> SetLimit(Options& options, std::string_view value) {
  auto limit = ParseInteger(value);
  if (!limit) return Fail(std::string(NumberErrorText(limit.error())));
  options.limit = *limit;
  return {};
}

Result<> SetFormat(Options& options, std::string_view value) {
  options.format = value;
  return {};
}

const OptionSpec* FindOption(std::string_view name) {
  const auto* found = std::ranges::find(kOptionSpecs, name, &OptionSpec::name);
  return found == kOptionSpecs.end() ? nullptr : found;
}

// Where the scan stands: the arguments not yet consumed and the options read so far.
struct Scan {
  std::span<const std::string> left;
  Options options;
};

// What one step of the scan did.
enum class Step { kContinue, kEnd, kHelp };

// Reads the option at the front of `scan.left`. An error carries the message to report.
Result<Step> ScanOne(Scan& scan) {
  if (scan.left.empty()) return Step::kEnd;
  std::string_view argument = scan.left.front();
  if (argument.size() < 2 || argument[0] != '-') return Step::kEnd;
  std::size_t dashes = 1;
  if (argument[1] == '-') {
    if (argument.size() == 2) {
      scan.left = scan.left.subspan(1);
      return Step::kEnd;
    }
    dashes = 2;
  }
  std::string_view name = argument.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return Fail(Substitute(kBadFlagSyntax, {argument}));
  scan.left = scan.left.subspan(1);

  // A name is never empty, so the "=" that ends it is looked for from its second character.
  std::optional<std::string_view> value;
  if (auto equals = name.find('=', 1); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }

  const OptionSpec* spec = FindOption(name);
  if (spec == nullptr) {
    if (name == "h" || name == "help") return Step::kHelp;
    return Fail(Substitute(kNotDefined, {name}));
  }
  if (!value) {
    if (scan.left.empty()) return Fail(Substitute(kNeedsArgument, {name}));
    value = scan.left.front();
    scan.left = scan.left.subspan(1);
  }
  if (auto set = spec->set(scan.options, *value); !set)
    return Fail(Substitute(kInvalidValue, {Quote(*value), name, set.error().text()}));
  return Step::kContinue;
}

// The value of a digit character in bases up to 36, or nothing for any other character.
std::optional<unsigned> DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') return static_cast<unsigned>(lower - 'a' + 10);
  return std::nullopt;
}

bool IsBasePrefix(char c) {
  char lower = static_cast<char>(c | 0x20);
  return lower == 'b' || lower == 'o' || lower == 'x';
}

// Whether every "_" in `text` (sign and base prefix included) stands between two digits or
// between the base prefix and a digit.
bool UnderscoresWellPlaced(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  enum class Last { kStart, kDigit, kUnderscore, kOther };
  Last last = Last::kStart;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && IsBasePrefix(text[1])) {
    hex = (text[1] | 0x20) == 'x';
    text.remove_prefix(2);
    last = Last::kDigit;  // the prefix may be followed by a separator
  }
  for (char c : text) {
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      last = Last::kDigit;
    } else if (c == '_') {
      if (last != Last::kDigit) return false;
      last = Last::kUnderscore;
    } else {
      if (last == Last::kUnderscore) return false;
      last = Last::kOther;
    }
  }
  return last != Last::kUnderscore;
}

// The base that `digits` (without sign) is written in, and the digits after its prefix.
std::pair<unsigned, std::string_view> SplitBase(std::string_view digits) {
  if (digits.empty() || digits[0] != '0') return {10, digits};
  // A prefix counts only when at least one character follows it; "0x" is octal with a bad digit.
  if (digits.size() >= 3) {
    switch (digits[1] | 0x20) {
      case 'b':
        return {2, digits.substr(2)};
      case 'o':
        return {8, digits.substr(2)};
      case 'x':
        return {16, digits.substr(2)};
      default:
        break;
    }
  }
  return {8, digits.substr(1)};
}

// Reads `digits` (without sign) as an unsigned 64-bit number with a base prefix.
std::expected<std::uint64_t, NumberError> ParseMagnitude(std::string_view digits) {
  if (digits.empty()) return std::unexpected(NumberError::kSyntax);
  auto [base, rest] = SplitBase(digits);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  bool underscores = false;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    auto digit = DigitValue(c);
    if (!digit || *digit >= base) return std::unexpected(NumberError::kSyntax);
    // Overflow is reported as soon as it happens, before any later bad character is seen.
    if (value > (kMax - *digit) / base) return std::unexpected(NumberError::kRange);
    value = value * base + *digit;
  }
  if (underscores && !UnderscoresWellPlaced(digits)) return std::unexpected(NumberError::kSyntax);
  return value;
}

}  // namespace

std::string UsageListing(std::string_view program_name) {
  std::string out =
      program_name.empty() ? std::string(kUsageUnnamed) : Substitute(kUsageOf, {program_name});
  std::array<OptionSpec, kOptionSpecs.size()> sorted = kOptionSpecs;
  std::ranges::sort(sorted, {}, &OptionSpec::name);
  for (const OptionSpec& spec : sorted) {
    out += Substitute(kUsageOption, {spec.name, spec.type_word, spec.usage});
    if (!spec.default_text.empty()) out += Substitute(kUsageDefault, {Quote(spec.default_text)});
    out += '\n';
  }
  return out;
}

Result<Options> ParseOptions(std::string_view program_name, std::span<const std::string> arguments,
                             std::string& diagnostics) {
  Scan scan{arguments, Options{}};
  for (;;) {
    auto step = ScanOne(scan);
    if (!step) {
      diagnostics += step.error().text() + "\n";
      diagnostics += UsageListing(program_name);
      return std::unexpected(step.error());
    }
    switch (*step) {
      case Step::kContinue:
        break;
      case Step::kEnd:
        return scan.options;
      case Step::kHelp:
        diagnostics += UsageListing(program_name);
        return Fail(std::string(kHelpRequested));
    }
  }
}

std::expected<std::int64_t, NumberError> ParseInteger(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = text;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) digits.remove_prefix(1);
  auto magnitude = ParseMagnitude(digits);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && *magnitude > kLargest) return std::unexpected(NumberError::kRange);
  if (negative && *magnitude > kLargest + 1) return std::unexpected(NumberError::kRange);
  // Negating in unsigned arithmetic reaches the smallest value without signed overflow.
  return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

}  // namespace echoprobe
