#include "echo/session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace echoprobe {
namespace {

TEST(DrawIdentifier, SpansZeroTo65534AndNeverGives65535) {
  // The wall clock's nanoseconds seed it: readings of every size, including 0, negative ones
  // (a clock before 1970) and those whose low words are all ones.
  std::uint16_t lowest = 0xffff;
  std::uint16_t highest = 0;
  const auto see = [&](std::int64_t now) {
    const std::uint16_t identifier = DrawIdentifier(now);
    lowest = std::min(lowest, identifier);
    highest = std::max(highest, identifier);
  };
  for (std::int64_t now = 0; now < 2'000'000; ++now) see(1'766'000'000'000'000'000 + now * 977);
  for (const std::int64_t now :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{0xffffffff},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()})
    see(now);
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(highest, 65534);
}

}  // namespace
}  // namespace echoprobe
