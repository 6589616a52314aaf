// Linked as the probe is, with its own lookup of unwind tables in place of the C library's:
// an exception thrown in the C++ runtime and one thrown here are both caught. Exits 0; when
// the unwinder cannot find a frame's tables, the exception ends the program through
// std::terminate instead.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/terminate.h"

namespace {

[[gnu::noinline]] void Raise(std::string_view text) { throw std::runtime_error(std::string(text)); }

}  // namespace

int main() {
  std::set_terminate(echoprobe::EchoprobeTerminate);
  int caught = 0;
  try {
    static_cast<void>(std::string().at(1));
  } catch (const std::out_of_range&) {
    ++caught;
  }
  try {
    Raise("here");
  } catch (const std::runtime_error& error) {
    caught += std::string_view(error.what()) == "here" ? 1 : 0;
  }
  return caught == 2 ? 0 : 1;
}
