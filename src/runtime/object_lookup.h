#pragma once

#include <dlfcn.h>

namespace echoprobe {

// Answers as the C library's _dl_find_object does, found by walking the loaded objects with
// dl_iterate_phdr, which every glibc has: 0 with `result` filled when `address` lies within
// a loaded object's mapping, -1 when it lies in none.
int FindLoadedObject(void* address, dl_find_object* result);

}  // namespace echoprobe
