// Scans any argument vector and checks what the scan writes and returns: the exact usage
// listing, a message that repeats the error, and values that arguments after a "--" never
// change. Its first argument is also given as the value of each option.
//
// Input: the argument count (one byte, up to 16), the name of the option set (a length byte
// and its bytes), then each argument as a length byte and its bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "probe/options.h"
#include "probe/quote.h"

namespace echoprobe::fuzz {
namespace {

constexpr std::size_t kMaxArguments = 16;
constexpr std::string_view kHelpError = "flag: help requested";
constexpr std::string_view kBadSyntax = "bad flag syntax: ";
constexpr std::string_view kNotDefined = "flag provided but not defined: -";
constexpr std::string_view kNeedsArgument = "flag needs an argument: -";
constexpr std::string_view kInvalidValue = "invalid value \"";

// The usage listing that every failed scan writes, for the option set `name`.
std::string Usage(std::string_view name) {
  std::string usage = name.empty() ? "Usage:\n" : "Usage of " + std::string(name) + ":\n";
  usage += "  -c int\n    \tlimit pings\n";
  usage +=
      "  -d string\n    \taddress to ping (default \"" + std::string(kDefaultAddress) + "\")\n";
  usage += "  -o string\n    \toutput format (csv, json) (default \"csv\")\n";
  return usage;
}

bool SameOptions(const Options& a, const Options& b) {
  return a.address == b.address && a.limit == b.limit && a.format == b.format;
}

bool IsDefined(std::string_view name) { return name == "c" || name == "d" || name == "o"; }

// What follows the one or two leading dashes of `argument`.
std::string_view AfterDashes(std::string_view argument) {
  if (argument.starts_with("-")) argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
  return argument;
}

// Whether `argument`, taken as a flag, has no name: after one or two dashes nothing, or a
// third dash or an "=".
bool HasBadSyntax(std::string_view argument) {
  const std::string_view name = AfterDashes(argument);
  return argument.starts_with("-") && (name.empty() || name[0] == '-' || name[0] == '=');
}

// Checks one failed scan's error against what the scanner may say about `arguments`.
void CheckError(std::string_view name, const std::vector<std::string>& arguments,
                const Error& error, const std::string& diagnostics) {
  const std::string& full_text = error.text();
  std::string_view text = full_text;
  if (text == kHelpError) {
    Require(diagnostics == Usage(name), "help writes the usage listing alone");
    return;
  }
  const auto named = [&](std::string_view prefix) {
    const bool match = text.starts_with(prefix);
    if (match) text.remove_prefix(prefix.size());
    return match;
  };
  if (named(kBadSyntax)) {
    Require(HasBadSyntax(text) && std::ranges::find(arguments, text) != arguments.end(),
            "bad syntax names a whole argument without a name");
  } else if (named(kNotDefined)) {
    Require(!IsDefined(text) && text != "h" && text != "help" && !text.empty() &&
                !text.starts_with("-") && text.find('=') == std::string_view::npos,
            "only a name other than c, d, o, h and help is not defined");
  } else if (named(kNeedsArgument)) {
    Require(IsDefined(text) && !arguments.empty() && AfterDashes(arguments.back()) == text,
            "only c, d and o as the last argument need an argument");
  } else {
    Require(named(kInvalidValue), "the error is one of the scanner's messages");
    Require(full_text.ends_with("\" for flag -c: parse error") ||
                full_text.ends_with("\" for flag -c: value out of range"),
            "only -c refuses a value, with the number reader's error");
  }
  Require(diagnostics == full_text + "\n" + Usage(name),
          "a failed scan writes its message, a line feed and the usage listing");
}

void CheckScan(std::string_view name, const std::vector<std::string>& arguments) {
  std::string diagnostics;
  const Result<Options> scanned = ParseOptions(name, arguments, diagnostics);

  std::string again_diagnostics;
  const Result<Options> again = ParseOptions(name, arguments, again_diagnostics);
  Require(again_diagnostics == diagnostics && again.has_value() == scanned.has_value(),
          "the same arguments scan the same twice");

  if (!scanned) {
    Require(again.error() == scanned.error(), "the same arguments fail the same twice");
    CheckError(name, arguments, scanned.error(), diagnostics);
    return;
  }
  Require(SameOptions(*again, *scanned), "the same arguments give the same options twice");
  Require(diagnostics.empty(), "a successful scan writes nothing");

  // "--" ends the scan, and a scan that succeeded consumed every flag's value, so whatever
  // follows a "--" appended to it is never read.
  std::vector<std::string> extended = arguments;
  extended.push_back("--");
  extended.push_back("-c=oops");
  std::string extended_diagnostics;
  const Result<Options> extended_scan = ParseOptions(name, extended, extended_diagnostics);
  Require(extended_scan.has_value() && SameOptions(*extended_scan, *scanned),
          "arguments after \"--\" change nothing");
}

// Whatever `value` is, each option takes it: -d and -o unchanged, in the next argument or
// after "="; -c as the number reader reads it, or fails with the reader's error.
void CheckValue(const std::string& value) {
  std::string diagnostics;
  const std::vector<std::string> text_options = {"-d=" + value, "--o", value};
  const Result<Options> texts = ParseOptions("", text_options, diagnostics);
  Require(texts.has_value() && texts->address == value && texts->format == value,
          "-d and -o store any value unchanged");

  const std::vector<std::string> limit_options = {"-c", value};
  const Result<Options> limit = ParseOptions("", limit_options, diagnostics);
  const auto number = ParseInteger(value);
  if (number) {
    Require(limit.has_value() && limit->limit == *number, "-c takes the number read");
    return;
  }
  std::string reason;
  switch (number.error()) {
    case NumberError::kSyntax:
      reason = "parse error";
      break;
    case NumberError::kRange:
      reason = "value out of range";
      break;
  }
  Require(!limit.has_value() &&
              limit.error().text() == "invalid value " + Quote(value) + " for flag -c: " + reason,
          "a bad -c value fails with the value quoted and the reader's error");
}

}  // namespace
}  // namespace echoprobe::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  echoprobe::fuzz::FuzzInput input(data, size);
  const std::size_t count = input.TakeByte() % (echoprobe::fuzz::kMaxArguments + 1);
  const std::string name(input.TakeText(input.TakeByte()));
  std::vector<std::string> arguments;
  for (std::size_t i = 0; i < count && !input.empty(); ++i) {
    arguments.emplace_back(input.TakeText(input.TakeByte()));
  }
  echoprobe::fuzz::CheckScan(name, arguments);
  if (!arguments.empty()) echoprobe::fuzz::CheckValue(arguments.front());
  return 0;
}
