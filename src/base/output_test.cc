#include "base/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

namespace echoprobe {
namespace {

TEST(WriteOut, WritesTheWholeTextAndNothingForEmptyText) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  WriteOut(ends[1], "");
  WriteOut(ends[1], "ts,n\n");
  close(ends[1]);
  std::array<char, 64> buffer;
  const ssize_t count = read(ends[0], buffer.data(), buffer.size());
  close(ends[0]);
  EXPECT_EQ(std::string(buffer.data(), count > 0 ? count : 0), "ts,n\n");
}

}  // namespace
}  // namespace echoprobe
