// The unwinder that the probe links statically finds the unwind tables of a code address
// with the C library's _dl_find_object, which only glibc 2.35 and later have. This
// definition takes its place, so that the probe runs with glibc 2.34 (Enterprise Linux 9)
// as well. Only the probe's own link takes it: a test program that loads the shared unwinder
// keeps the C library's.

#include <dlfcn.h>

#include "runtime/object_lookup.h"

// The name is the C library's, which the unwinder calls.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  return echoprobe::FindLoadedObject(address, result);
}
