#pragma once

#include <string>
#include <string_view>

namespace echoprobe {

// `text` in double quotes, with quotes, backslashes, unprintable code points and bytes that
// are not valid UTF-8 escaped.
std::string Quote(std::string_view text);

}  // namespace echoprobe
