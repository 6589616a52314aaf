#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace echoprobe {

// The C library's text for the error number `code` with its first letter in lower case
// ("operation not permitted"); the same in every locale.
inline std::string SystemErrorText(int code) {
  const char* description = strerrordesc_np(code);
  std::string text = description != nullptr ? description : "unknown error " + std::to_string(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace echoprobe
