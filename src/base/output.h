#pragma once

#include <string_view>

namespace echoprobe {

// Writes `text` (a whole line or lines) to `fd` in a single write, so that a reader sees whole
// lines; nothing for empty text, and a failure is ignored.
void WriteOut(int fd, std::string_view text);

}  // namespace echoprobe
