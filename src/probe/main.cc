/*
 * Runs start-up and then, only if that succeeded, the probe; the first failure's text goes to
 * WriteOut and the exit status becomes 2.
 */
#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include "base/output.h"
#include "probe/run.h"
#include "probe/startup.h"
#include "runtime/terminate.h"

int main(int argc, char** argv) {
  std::set_terminate(echoprobe::EchoprobeTerminate);
  auto result = echoprobe::StartUp();
  if (result) result = echoprobe::run(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  if (result) return EXIT_SUCCESS;
  echoprobe::WriteOut(2, result.error().text() + "\n");
  return 2;
}
