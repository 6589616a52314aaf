#pragma once

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace echoprobe {

// A message of the C library ("Operation not permitted", "Temporary failure in name
// resolution") as an error's text: its first letter in lower case.
inline std::string LibraryMessageText(std::string_view message) {
  std::string text(message);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The C library's text for the error number `code` with its first letter in lower case
// ("operation not permitted"); the same in every locale.
inline std::string SystemErrorText(int code) {
  const char* description = strerrordesc_np(code);
  return description != nullptr ? LibraryMessageText(description)
                                : "unknown error " + std::to_string(code);
}

// The error number that a system call returning `call_result` left: 0 when it succeeded (any
// result not below zero), errno when it failed (-1).
inline int StatusOf(long call_result) { return call_result >= 0 ? 0 : errno; }

// "step: system text" for a step that failed with the error number `code`.
inline Error SystemCallError(std::string_view step, int code) {
  return Error(SystemErrorText(code)).Within(step);
}

}  // namespace echoprobe
