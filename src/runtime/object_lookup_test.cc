#include "runtime/object_lookup.h"

#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <cstdio>
#include <exception>
#include <memory>

namespace echoprobe {
namespace {

// The C library's own _dl_find_object is the oracle: this test program links the shared
// unwinder, so the C library's definition is the one it calls.
TEST(FindLoadedObject, AnswersAsTheCLibrary) {
  static const char kLiteral[] = "read-only data";
  int on_stack = 0;
  const auto on_heap = std::make_unique<int>(0);
  struct Case {
    const char* name;
    void* address;
  };
  const Case cases[] = {
      {"code of this program", reinterpret_cast<void*>(&FindLoadedObject)},
      {"data of this program", const_cast<char*>(kLiteral)},
      {"the C library", reinterpret_cast<void*>(&std::fputs)},
      {"the C++ runtime", reinterpret_cast<void*>(&std::terminate)},
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel gives its place as a number.
      {"the vDSO", reinterpret_cast<void*>(getauxval(AT_SYSINFO_EHDR))},
      {"the stack", &on_stack},
      {"the heap", on_heap.get()},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dl_find_object want{};
    dl_find_object got{};
    const int want_status = _dl_find_object(c.address, &want);
    ASSERT_EQ(FindLoadedObject(c.address, &got), want_status);
    if (want_status != 0) {
      continue;
    }
    EXPECT_EQ(got.dlfo_map_start, want.dlfo_map_start);
    // Where a program's loadable segments leave gaps between them (aarch64's 64 KiB
    // alignment), the C library's range ends with the first segment; ours runs on to the end
    // of the last. Both hold every byte of the program's code and tables.
    EXPECT_GE(got.dlfo_map_end, want.dlfo_map_end);
    EXPECT_EQ(got.dlfo_link_map, want.dlfo_link_map);
    EXPECT_EQ(got.dlfo_eh_frame, want.dlfo_eh_frame);
#if DLFO_STRUCT_HAS_EH_COUNT
    EXPECT_EQ(got.dlfo_eh_count, want.dlfo_eh_count);
#endif
  }
}

}  // namespace
}  // namespace echoprobe
