#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace echoprobe::exporter {

// The targets in the text of a targets file named `file_name`: one a line, blank lines and
// everything from `#` on left out. A line with more than one word, a word that the probe would
// take for an option, or a control character is an error naming "FILE:LINE".
Result<std::vector<std::string>> ParseTargets(std::string_view text, std::string_view file_name);

// The targets in the file at `path`.
Result<std::vector<std::string>> ReadTargets(const std::string& path);

// `first` followed by those of `second` that it lacks, each once, in their order.
std::vector<std::string> JoinTargets(const std::vector<std::string>& first,
                                     const std::vector<std::string>& second);

}  // namespace echoprobe::exporter
