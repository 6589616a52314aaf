/*
 * Runs the exporter on its arguments; an error from Run becomes one line on standard error and
 * exit status 2.
 */
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "exporter/log.h"
#include "exporter/run.h"

int main(int argc, char** argv) {
  // Skips the program name, unless argc is 0 and there is none to skip.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = echoprobe::exporter::Run(arguments);
  if (result) return EXIT_SUCCESS;
  echoprobe::exporter::LogFinalError(result.error().text());
  return 2;
}
