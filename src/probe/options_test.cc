/*
 * Checks the command-line scan, the usage listing and the integer parser through their public
 * functions alone. Most tests walk a table of inputs and expected results, with a trace that names
 * the row in a failure message. An ASSERT leaves the whole test, so rows after a failed one do not
 * run, while an EXPECT lets the loop go on. The expected listing is built in one place and shared
 * by the tests that compare diagnostics or the listing itself.
 */
#include "probe/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace echoprobe {
namespace {

// The options stand here as -c, -d, -o because the listing sorts by name, though the table defines
// -d first. -c shows no default because its default text is empty.
constexpr std::string_view kListingBody =
    "  -c int\n"
    "    \tlimit pings\n"
    "  -d string\n"
    "    \taddress to ping (default \"one.one.one.one\")\n"
    "  -o string\n"
    "    \toutput format (csv, json) (default \"csv\")\n";

// Serves non-empty names only: an empty name drops the "of" from the heading, so that row spells
// out its own text.
std::string ListingFor(std::string_view name) {
  return "Usage of " + std::string(name) + ":\n" + std::string(kListingBody);
}

// Each row states all three options, so those the arguments leave alone are checked against their
// defaults too.
struct ScanCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string address;
  std::int64_t limit;
  std::string format;
};

// A scan that ends early still succeeds: in {"-c", "3", "extra", "-o", "json"} the bare word stops
// it, so the format stays "csv". An option without "=" takes the next argument whatever it looks
// like, which makes "-c" the format in {"-o", "-c"}. Only the first "=" splits, so "-d==x" gives
// the address "=x".
TEST(ParseOptions, ReadsOptionsUntilTheScanEnds) {
  const ScanCase kCases[] = {
      {"no arguments", {}, "one.one.one.one", 0, "csv"},
      {"all three", {"-d", "::1", "-c", "3", "-o", "json"}, "::1", 3, "json"},
      {"inline values", {"-d=127.0.0.1", "-c=3", "-o=json"}, "127.0.0.1", 3, "json"},
      {"two dashes with equals", {"--d=127.0.0.1"}, "127.0.0.1", 0, "csv"},
      {"two dashes and next argument", {"--d", "127.0.0.1"}, "127.0.0.1", 0, "csv"},
      {"stops at a bare word", {"-c", "3", "extra", "-o", "json"}, "one.one.one.one", 3, "csv"},
      {"bare host before options",
       {"example.host", "-d", "::1", "-c", "3"},
       "one.one.one.one",
       0,
       "csv"},
      {"stops at a lone dash", {"-c", "3", "-", "-o", "json"}, "one.one.one.one", 3, "csv"},
      {"double dash ends the scan", {"-c", "3", "--", "-o", "json"}, "one.one.one.one", 3, "csv"},
      {"double dash hides errors after it", {"--", "-x"}, "one.one.one.one", 0, "csv"},
      {"last value wins", {"-d", "198.18.0.1", "-d", "198.18.0.2"}, "198.18.0.2", 0, "csv"},
      {"value that looks like an option", {"-o", "-c"}, "one.one.one.one", 0, "-c"},
      {"negative limit", {"-c", "-5"}, "one.one.one.one", -5, "csv"},
      {"hexadecimal limit", {"-c", "0x10"}, "one.one.one.one", 16, "csv"},
      {"octal limit", {"-c", "010"}, "one.one.one.one", 8, "csv"},
      {"separated limit", {"-c", "1_000"}, "one.one.one.one", 1000, "csv"},
      {"equals with nothing after it", {"-d="}, "", 0, "csv"},
      {"empty next argument", {"-d", ""}, "", 0, "csv"},
      {"second equals starts the value", {"-d==x"}, "=x", 0, "csv"},
      {"equals inside the value", {"-o=a=b"}, "one.one.one.one", 0, "a=b"},
      {"format kept as given", {"-o", "CSV"}, "one.one.one.one", 0, "CSV"},
  };
  for (const ScanCase& test : kCases) {
    SCOPED_TRACE(test.name);
    std::string diagnostics;
    auto options = ParseOptions("echoprobe", test.arguments, diagnostics);
    // Guards the dereferences below. The streamed error text is evaluated only when the assertion
    // fails, which is when there is an error to read.
    ASSERT_TRUE(options.has_value()) << options.error().text();
    EXPECT_EQ(options->address, test.address);
    EXPECT_EQ(options->limit, test.limit);
    EXPECT_EQ(options->format, test.format);
    EXPECT_EQ(diagnostics, "");
  }
}

// The expected text is that of the returned error; what goes to the diagnostics is checked in
// separate tests.
struct ScanErrorCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string error;
};

// Syntax errors quote the whole argument, as in "---d=x", while later errors print the bare name
// after one dash, so "--d" is reported as "-d". Help is recognised after the "=" is split off,
// which is why "-h=x" still asks for help.
TEST(ParseOptions, ReportsTheFirstBadOption) {
  const ScanErrorCase kCases[] = {
      {"value missing at the end", {"-c", "3", "-o"}, "flag needs an argument: -o"},
      {"two dashes, value missing", {"--d"}, "flag needs an argument: -d"},
      {"three dashes", {"---d=x"}, "bad flag syntax: ---d=x"},
      {"name starting with equals", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes then equals", {"--=x"}, "bad flag syntax: --=x"},
      {"undefined", {"-x"}, "flag provided but not defined: -x"},
      {"undefined with two dashes", {"--verbose"}, "flag provided but not defined: -verbose"},
      {"undefined with a value", {"--x=1"}, "flag provided but not defined: -x"},
      {"names match case", {"-D", "::1"}, "flag provided but not defined: -D"},
      {"not a prefix match", {"-count", "3"}, "flag provided but not defined: -count"},
      {"bad number", {"-c", "abc"}, R"(invalid value "abc" for flag -c: parse error)"},
      {"empty number", {"-c="}, R"(invalid value "" for flag -c: parse error)"},
      {"number one past the largest",
       {"-c", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -c: value out of range)"},
      {"value quoted with escapes",
       {"-c", "1\t\"\xff"},
       R"(invalid value "1\t\"\xff" for flag -c: parse error)"},
      {"first error ends the scan", {"-x", "-y"}, "flag provided but not defined: -x"},
      {"help", {"-h"}, "flag: help requested"},
      {"help spelled out", {"--help"}, "flag: help requested"},
      {"help with a value", {"-h=x"}, "flag: help requested"},
      {"help before an error", {"-help", "-x"}, "flag: help requested"},
      {"help after a good option", {"-c", "3", "-h"}, "flag: help requested"},
  };
  for (const ScanErrorCase& test : kCases) {
    SCOPED_TRACE(test.name);
    std::string diagnostics;
    auto options = ParseOptions("echoprobe", test.arguments, diagnostics);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().text(), test.error);
  }
}

TEST(ParseOptions, WritesTheMessageThenTheUsageListing) {
  // Starts non-empty to show that the scan appends to the caller's text and does not replace it.
  std::string diagnostics = "earlier\n";
  // The temporary vector lives until the end of this statement, which is enough because the scan
  // finishes within the call and Options owns its strings.
  auto options = ParseOptions("./echoprobe", std::vector<std::string>{"--verbose"}, diagnostics);
  ASSERT_FALSE(options.has_value());
  EXPECT_EQ(diagnostics,
            "earlier\nflag provided but not defined: -verbose\n" + ListingFor("./echoprobe"));
}

// Help comes back as an error, but its text stays out of the diagnostics, which hold the listing
// alone.
TEST(ParseOptions, WritesOnlyTheUsageListingForHelp) {
  for (const char* help : {"-h", "--help", "-help=1"}) {
    SCOPED_TRACE(help);
    std::string diagnostics;
    auto options = ParseOptions("echoprobe", std::vector<std::string>{help}, diagnostics);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(diagnostics, ListingFor("echoprobe"));
  }
}

// The name goes into the heading unchanged, with its path and spaces.
TEST(UsageListing, NamesTheOptionSetAfterArgumentZero) {
  const std::string kExpectations[][2] = {
      {"echoprobe", ListingFor("echoprobe")},
      {"/usr/local/bin/echoprobe", ListingFor("/usr/local/bin/echoprobe")},
      {"two words", ListingFor("two words")},
      {"", "Usage:\n" + std::string(kListingBody)},
  };
  for (const auto& [name, listing] : kExpectations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UsageListing(name), listing);
  }
}

struct NumberCase {
  const char* text;
  std::int64_t value;
};

// Both ends of the signed range are covered: "-0x8000000000000000" has magnitude 2^63, one more
// than a positive number may have. In "0x_1f" the prefix counts as a digit for the separator rule,
// and the rest gives 1 * 16 + 15 = 31.
TEST(ParseInteger, ReadsWellFormedNumbers) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const NumberCase kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"42", 42},
      {"+5", 5},
      {"-5", -5},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x10", 16},
      {"0X1F", 31},
      {"0xAbC", 2748},
      {"0x_1f", 31},
      {"0b101", 5},
      {"0B_1_0", 2},
      {"1_000", 1000},
      {"0_7", 7},
      {"-1_000", -1000},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
  };
  for (const NumberCase& test : kCases) {
    SCOPED_TRACE(test.text);
    auto value = ParseInteger(test.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, test.value);
  }
}

struct BadNumberCase {
  const char* text;
  NumberError error;
};

// Overflow is reported at the digit that causes it. Nineteen nines fit in 64 unsigned bits, so the
// "x" after them is reached and gives kSyntax; a twentieth nine overflows first and gives kRange.
// "18446744073709551615" still fits unsigned and fails only the signed limit. "0x" is too short to
// count as a prefix, so it is read as octal with the bad digit "x".
TEST(ParseInteger, TellsMalformedTextFromOutOfRangeValues) {
  constexpr NumberError kSyntax = NumberError::kSyntax;
  constexpr NumberError kRange = NumberError::kRange;
  const BadNumberCase kCases[] = {
      {"", kSyntax},
      {"-", kSyntax},
      {"+", kSyntax},
      {"abc", kSyntax},
      {"1x", kSyntax},
      {"0x", kSyntax},
      {"0b", kSyntax},
      {"0o", kSyntax},
      {"08", kSyntax},
      {"0b2", kSyntax},
      {"0x1g", kSyntax},
      {"_1", kSyntax},
      {"1_", kSyntax},
      {"1__0", kSyntax},
      {"0_", kSyntax},
      {"0x_", kSyntax},
      {"+-5", kSyntax},
      {"--5", kSyntax},
      {" 1", kSyntax},
      {"1 ", kSyntax},
      {"1.5", kSyntax},
      {"1e3", kSyntax},
      {"9999999999999999999x", kSyntax},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"18446744073709551615", kRange},
      {"18446744073709551616", kRange},
      {"0x1_0000_0000_0000_0000", kRange},
      {"99999999999999999999x", kRange},
      {"99999999999999999999_", kRange},
  };
  for (const BadNumberCase& test : kCases) {
    SCOPED_TRACE(test.text);
    auto value = ParseInteger(test.text);
    // Must stop the test here, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), test.error);
  }
}

}  // namespace
}  // namespace echoprobe
