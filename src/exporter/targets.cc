/*
 * Turns the text of a targets file into a list of distinct targets, or an error for the first bad
 * line. ReadTargets loads the file and hands its text to ParseTargets, which cuts it into lines,
 * strips comments and outer blanks, and checks what is left. The result passes through
 * JoinTargets, which drops repeats.
 */
#include "exporter/targets.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "base/read_file.h"
#include "base/system_error.h"

namespace echoprobe::exporter {
namespace {

// A targets file longer than this is surely not one.
constexpr std::size_t kTargetsFileLimit = 1 << 20;
// The longest host name, with room for an address and its zone.
constexpr std::size_t kTargetLimit = 255;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Why `word` cannot be a target, or nothing when it can.
std::optional<std::string> TargetProblem(std::string_view word) {
  // Trim has removed the outer blanks, so one found here separates words. Checked before control
  // characters, or a tab between words would be reported as one of those.
  if (std::ranges::any_of(word, IsSpace)) return "more than one target on a line";
  if (std::ranges::any_of(
          word, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return "control character in target";
  }
  if (word.starts_with('-')) return "target begins with \"-\"";
  if (word.size() > kTargetLimit) return "target longer than 255 bytes";
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> ParseTargets(std::string_view text, std::string_view file_name) {
  std::vector<std::string> targets;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline `end` is npos, and npos + 1 would wrap to 0 and leave the loop running
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (auto problem = TargetProblem(line)) {
      return Fail(std::string(file_name) + ":" + std::to_string(line_number) + ": " + *problem);
    }
    targets.emplace_back(line);
  }
  return JoinTargets(targets, {});
}

Result<std::vector<std::string>> ReadTargets(const std::string& path) {
  // Cleared so that a 0 after a failed read means no system call failed, not a leftover from
  // earlier.
  errno = 0;
  auto text = ReadFile(path, kTargetsFileLimit);
  if (!text) {
    const std::string context = "reading targets file " + path;
    if (errno == 0) return Fail(context + ": not a regular file");
    return std::unexpected(SystemCallError(context, errno));
  }
  return ParseTargets(*text, path);
}

std::vector<std::string> JoinTargets(const std::vector<std::string>& first,
                                     const std::vector<std::string>& second) {
  std::vector<std::string> joined;
  for (const auto* list : {&first, &second}) {
    for (const std::string& target : *list) {
      // Searching `joined` rather than `first` also drops repeats within one list, which
      // ParseTargets relies on.
      if (std::ranges::find(joined, target) == joined.end()) joined.push_back(target);
    }
  }
  return joined;
}

}  // namespace echoprobe::exporter
