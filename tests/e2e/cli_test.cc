#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "namespace.h"
#include "process.h"

namespace echoprobe::e2e {
namespace {

constexpr const char* kListingBody =
    "  -c int\n"
    "    \tlimit pings\n"
    "  -d string\n"
    "    \taddress to ping (default \"one.one.one.one\")\n"
    "  -o string\n"
    "    \toutput format (csv, json) (default \"csv\")\n";

std::string Listing(const std::string& name) {
  return (name.empty() ? "Usage:\n" : "Usage of " + name + ":\n") + kListingBody;
}

// What standard error holds after an option error: the message, the listing, the message again.
std::string OptionError(const std::string& message, const std::string& name = "echoprobe") {
  return message + "\n" + Listing(name) + message + "\n";
}

std::string Help(const std::string& name = "echoprobe") {
  return Listing(name) + "flag: help requested\n";
}

struct CliCase {
  const char* name;
  std::vector<std::string> argv;
  std::string err;
};

// None of these gets as far as opening a socket, so they need no privilege.
TEST(CommandLine, FailsWithExactMessagesAndStatusTwo) {
  // The parser's cases are unit tests (options_test.cc); these prove the binary's wiring:
  // argument zero reaches the listing, the diagnostics and the error reach standard error
  // in that order, and the format is checked only after the address resolved.
  const CliCase kCases[] = {
      {"help", {"echoprobe", "-h"}, Help()},
      {"undefined option", {"echoprobe", "-x"}, OptionError("flag provided but not defined: -x")},
      {"argument zero as passed",
       {"/opt/probe/bin/echoprobe", "-x"},
       OptionError("flag provided but not defined: -x", "/opt/probe/bin/echoprobe")},
      {"empty argument zero, help", {"", "-h"}, Help("")},
      {"format in capitals after the address resolved",
       {"echoprobe", "-d", "127.0.0.1", "-o", "CSV"},
       "CSV\n"},
  };
  for (const CliCase& test : kCases) {
    SCOPED_TRACE(test.name);
    ProcessResult result = RunProcess(kBinary, test.argv);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, test.err);
    EXPECT_EQ(result.out, "");
  }
}

// With no arguments at all the defaults apply, so the default host is looked up; in a private
// network with no route that fails, and nothing is said about options.
TEST(CommandLine, RunsTheDefaultsWithoutAnyArgumentZero) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  ProcessResult result = RunProcess(kBinary, {});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.find("Usage"), std::string::npos) << result.err;
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

}  // namespace
}  // namespace echoprobe::e2e
