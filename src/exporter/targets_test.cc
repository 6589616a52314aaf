/*
 * Compares parsed, read and joined targets with whole expected lists and exact error texts, so a
 * change in order or wording fails here. The parser gets its text directly, with a file name that
 * only shows up in errors, while the reading cases use real paths.
 */
#include "exporter/targets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace echoprobe::exporter {
namespace {

TEST(ParseTargets, TakesOneTargetALineAndLeavesCommentsOut) {
  // Also covers a repeated address, a CRLF ending and a last line without a newline.
  const auto targets = ParseTargets(
      "# gateways\n192.0.2.1\n  2001:db8::1   # the other one\n\n\tgw.example.net\r\n"
      "192.0.2.1\nfe80::1%eth0",
      "t");
  ASSERT_TRUE(targets) << targets.error().text();
  EXPECT_EQ(*targets, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "gw.example.net",
                                                "fe80::1%eth0"}));
}

TEST(ParseTargets, NamesTheFileAndLineOfAMalformedOne) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"192.0.2.1\n192.0.2.2 192.0.2.3\n", "/etc/t:2: more than one target on a line"},
      {"-c\n", "/etc/t:1: target begins with \"-\""},
      {"a\n\nb\x01\n", "/etc/t:3: control character in target"},
      {std::string_view("a\0b\n", 4), "/etc/t:1: control character in target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto targets = ParseTargets(c.text, "/etc/t");
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error().text(), c.error);
  }
}

TEST(ReadTargets, SaysWhyAFileCannotBeRead) {
  struct Case {
    std::string path;
    std::string error;
  };
  // The missing path fails with errno set; the directory takes the branch where errno stays 0.
  const Case cases[] = {
      {"/nonexistent/targets",
       "reading targets file /nonexistent/targets: no such file or directory"},
      {"/", "reading targets file /: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto targets = ReadTargets(c.path);
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error().text(), c.error);
  }
}

TEST(JoinTargets, KeepsEachTargetOnceInOrder) {
  EXPECT_EQ(JoinTargets({"b", "a"}, {"a", "c", "b"}), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace echoprobe::exporter
