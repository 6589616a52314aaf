/*
 * Runs EchoprobeTerminate in a child process for each case, since it never returns, and checks the
 * child's standard error and its death by SIGABRT.
 */
#include "runtime/terminate.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace echoprobe {
namespace {

TEST(EchoprobeTerminate, NamesTheExceptionAndAborts) {
  struct Case {
    const char* name;
    void (*raise)();
    // A regular expression for the child's standard error; EXPECT_EXIT accepts a match anywhere,
    // so the anchors are what rule out extra output.
    const char* line;
  };
  const Case cases[] = {
      {"standard", [] { throw std::runtime_error("ring buffer gone"); },
       "^terminate called: ring buffer gone\n$"},
      {"other", [] { throw 7; }, "^terminate called: an exception of no standard type\n$"},
      {"none", [] {}, "^terminate called\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          try {
            c.raise();
            // Reached only when raise() returns, so no exception is being handled here.
            EchoprobeTerminate();
          } catch (...) {
            // Must run inside the handler, while the thrown exception is still the current one.
            EchoprobeTerminate();
          }
        },
        testing::KilledBySignal(SIGABRT), c.line);
  }
}

}  // namespace
}  // namespace echoprobe
