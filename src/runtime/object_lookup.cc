#include "runtime/object_lookup.h"

#include <link.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace echoprobe {
namespace {

// The base of the unwind data, which only some architectures' unwinders read, would need
// each object's global offset table; none that the probe is built for has it.
static_assert(DLFO_STRUCT_HAS_EH_DBASE == 0, "this architecture's unwinder needs dlfo_eh_dbase");

// The loader gives an object's place as a number.
void* AtAddress(std::uintptr_t address) {
  return reinterpret_cast<void*>(address);  // NOLINT(performance-no-int-to-ptr)
}

struct Search {
  std::uintptr_t address;
  dl_find_object* result;
};

// The C library's own answer spans the object from the start of the page of its first
// loadable segment to the end of its last one, and names its unwind segment.
int VisitObject(dl_phdr_info* object, std::size_t /*size*/, void* data) {
  Search& search = *static_cast<Search*>(data);
  const std::uintptr_t page_mask = ~(static_cast<std::uintptr_t>(getauxval(AT_PAGESZ)) - 1);
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  const ElfW(Phdr)* unwind = nullptr;
  for (const ElfW(Phdr) & header : std::span(object->dlpi_phdr, object->dlpi_phnum)) {
    if (header.p_type == PT_LOAD) {
      start = std::min<std::uintptr_t>(start, object->dlpi_addr + (header.p_vaddr & page_mask));
      end = std::max<std::uintptr_t>(end, object->dlpi_addr + header.p_vaddr + header.p_memsz);
    } else if (header.p_type == DLFO_EH_SEGMENT_TYPE) {
      unwind = &header;
    }
  }
  if (search.address < start || search.address >= end) {
    return 0;
  }
  dl_find_object& result = *search.result;
  result.dlfo_flags = 0;
  result.dlfo_map_start = AtAddress(start);
  result.dlfo_map_end = AtAddress(end);
  result.dlfo_eh_frame =
      unwind == nullptr ? nullptr : AtAddress(object->dlpi_addr + unwind->p_vaddr);
#if DLFO_STRUCT_HAS_EH_COUNT
  // 32-bit ARM's index table is an array of pairs of words.
  result.dlfo_eh_count = unwind == nullptr ? 0 : static_cast<int>(unwind->p_memsz / 8);
#endif
  return 1;
}

}  // namespace

int FindLoadedObject(void* address, dl_find_object* result) {
  Search search{reinterpret_cast<std::uintptr_t>(address), result};
  if (dl_iterate_phdr(VisitObject, &search) == 0) {
    return -1;
  }
  // The link map, from the same lookup the C library's dladdr makes.
  Dl_info info;
  link_map* map = nullptr;
  result->dlfo_link_map =
      dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 ? map : nullptr;
  return 0;
}

}  // namespace echoprobe
