/*
 * Writes one small temporary file and runs ReadFile over a table of paths and limits, expecting
 * either the exact bytes or nullopt.
 */
#include "base/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace echoprobe {
namespace {

TEST(ReadFile, ReadsARegularFileUpToTheLimitAndNothingElse) {
  char path[] = "/tmp/read_file_test.XXXXXX";
  // mkstemp replaces the X's in place, so the table below must be built after it.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "nameserver 198.18.0.53\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  struct Case {
    const char* name;
    std::string path;
    std::size_t limit;
    std::optional<std::string> read;
  };
  // The text is 23 bytes long: 1024 takes it whole, 10 leaves "nameserver".
  const Case cases[] = {
      {"whole", path, 1024, text},
      {"cut at the limit", path, 10, text.substr(0, 10)},
      {"missing", std::string(path) + ".missing", 1024, std::nullopt},
      {"a directory", "/tmp", 1024, std::nullopt},
      {"a device", "/dev/null", 1024, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadFile(c.path, c.limit), c.read);
  }
  unlink(path);
}

}  // namespace
}  // namespace echoprobe
