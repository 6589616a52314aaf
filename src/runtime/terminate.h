#pragma once

#include <string_view>

namespace echoprobe {

// The start of the line std::terminate writes to standard error before the process aborts.
inline constexpr std::string_view kTerminateCalled = "terminate called";

// Writes "terminate called", with the what() text of the exception being handled if there is
// one, to standard error and aborts. main installs it with std::set_terminate; the release
// link also makes it the C++ runtime's default handler, whose own message demangles the
// exception's type name and so brings the demangler into every start.
extern "C" [[noreturn]] void EchoprobeTerminate() noexcept;

}  // namespace echoprobe
