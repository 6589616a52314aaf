/*
 * Carries an unfinished line in partial_ from one Add to the next.
 */
#include "exporter/line_buffer.h"

#include <utility>

namespace echoprobe::exporter {

std::vector<std::string> LineBuffer::Add(std::string_view bytes) {
  std::vector<std::string> lines;
  for (const char c : bytes) {
    if (c == '\n') {
      lines.push_back(std::exchange(partial_, {}));
      continue;
    }
    // Cut only when another byte comes, so a line of exactly limit_ bytes yields no extra empty
    // line.
    if (partial_.size() == limit_) lines.push_back(std::exchange(partial_, {}));
    partial_.push_back(c);
  }
  return lines;
}

std::vector<std::string> LineBuffer::Finish() {
  if (partial_.empty()) return {};
  return {std::exchange(partial_, {})};
}

}  // namespace echoprobe::exporter
