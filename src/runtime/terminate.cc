/*
 * Writes one line to standard error saying that the program is terminating, with the current
 * exception's text if it has one, then aborts.
 */
#include "runtime/terminate.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "base/output.h"

namespace echoprobe {

extern "C" void EchoprobeTerminate() noexcept {
  std::string line(kTerminateCalled);
  // Null when no exception is being handled; the line then holds kTerminateCalled alone.
  if (std::exception_ptr handled = std::current_exception()) {
    try {
      std::rethrow_exception(handled);
    } catch (const std::exception& exception) {
      line += ": ";
      line += exception.what();
    } catch (...) {
      line += ": an exception of no standard type";
    }
  }
  line += "\n";
  WriteOut(2, line);
  std::abort();
}

}  // namespace echoprobe
