#pragma once

#include <string_view>

namespace echoprobe::exporter {

// Writes "echoprobe-exporter: TEXT" as one line to standard error, which a service manager
// takes for the journal. A failed write is dropped: the log never stops the exporter.
void Log(std::string_view text);

}  // namespace echoprobe::exporter
