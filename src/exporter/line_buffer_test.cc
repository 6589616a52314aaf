/*
 * Feeds chunks to a LineBuffer with a limit of 4 and compares the lines from Add and Finish, in
 * order, with those expected.
 */
#include "exporter/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace echoprobe::exporter {
namespace {

TEST(LineBuffer, CutsChunksIntoLines) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> chunks;
    std::vector<std::string> lines;  // from every Add, then Finish
  };
  const Case cases[] = {
      {"whole lines", {"a\nbc\n"}, {"a", "bc"}},
      {"a line over two reads", {"ab", "c\nd", "\n"}, {"abc", "d"}},
      {"an empty line", {"\n\n"}, {"", ""}},
      {"a last line without newline", {"a\nb"}, {"a", "b"}},
      {"a line over the limit is cut", {"abcdefghij\n"}, {"abcd", "efgh", "ij"}},
      {"a line of the limit exactly", {"abcd\nx\n"}, {"abcd", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buffer for each case, so no partial line carries over. With limit 4, "abcdefghij\n" is
    // cut when e and i arrive, giving "abcd" and "efgh"; the newline then releases "ij".
    LineBuffer buffer(4);
    std::vector<std::string> lines;
    for (const std::string_view chunk : c.chunks) {
      for (std::string& line : buffer.Add(chunk)) lines.push_back(std::move(line));
    }
    for (std::string& line : buffer.Finish()) lines.push_back(std::move(line));
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace echoprobe::exporter
