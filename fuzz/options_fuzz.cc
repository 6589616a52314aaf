// Scans any argument vector and checks what the scan writes and returns: the exact usage
// listing, a message that repeats the error, and values that arguments after a "--" never
// change.
//
// Input: the argument count (one byte, up to 16), the name of the option set (a length byte
// and its bytes), then each argument as a length byte and its bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "main/options.h"

namespace echoprobe::fuzz {
namespace {

constexpr std::size_t kMaxArguments = 16;
constexpr std::string_view kHelpError = "flag: help requested";
constexpr std::string_view kErrorPrefixes[] = {
    "bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
    "invalid value \""};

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

void CheckError(std::string_view name, const Error& error, const std::string& diagnostics) {
  const std::string& text = error.text();
  if (text == kHelpError) {
    Require(diagnostics == Usage(name), "help writes the usage listing alone");
    return;
  }
  bool known = false;
  for (std::string_view prefix : kErrorPrefixes) known = known || text.starts_with(prefix);
  Require(known, "the error is one of the scanner's messages");
  if (text.starts_with("invalid value ")) {
    Require(text.ends_with(": parse error") || text.ends_with(": value out of range"),
            "a bad value names the number reader's error");
  }
  Require(diagnostics == text + "\n" + Usage(name),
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
    CheckError(name, scanned.error(), diagnostics);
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
  return 0;
}
