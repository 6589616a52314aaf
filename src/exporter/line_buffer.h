#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace echoprobe::exporter {

// Cuts the bytes read from a child's pipe into lines. A line longer than the limit is cut
// there, so a child that writes without end cannot grow the exporter without end.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t limit) : limit_(limit) {}

  // The lines that `bytes` completes, without their newlines.
  std::vector<std::string> Add(std::string_view bytes);
  // What is left once the pipe has closed: a last line without a newline, if any.
  std::vector<std::string> Finish();

 private:
  std::size_t limit_;
  std::string partial_;
};

}  // namespace echoprobe::exporter
