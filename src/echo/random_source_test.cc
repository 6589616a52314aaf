#include "echo/random_source.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace echoprobe {
namespace {

TEST(LinuxRandomSource, DrawsFreshBytesEveryTime) {
  LinuxRandomSource random;
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  random.Fill(first);
  random.Fill(second);
  // Equal 512-bit draws, or an all-zero one, would mean the source is not random at all.
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 64>{}));
}

}  // namespace
}  // namespace echoprobe
