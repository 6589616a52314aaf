/*
 * Joins prefix, text and newline first, so that one write carries the line.
 */
#include "exporter/log.h"

#include <unistd.h>

#include <string>

namespace echoprobe::exporter {

void Log(std::string_view text) {
  std::string line = "echoprobe-exporter: ";
  line += text;
  line += '\n';
  (void)!write(2, line.data(), line.size());
}

}  // namespace echoprobe::exporter
