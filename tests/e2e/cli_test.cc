#include <gtest/gtest.h>

#include "namespace.h"
#include "process.h"

namespace echoprobe::e2e {
namespace {

// A placeholder that proves the harness until the command-line cases land.
TEST(Harness, RunsTheBinaryInAPrivateNetwork) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  ProcessResult result = RunProcess(kBinary, {"echoprobe", "-d", ""});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
}

}  // namespace
}  // namespace echoprobe::e2e
