#pragma once

#include <chrono>
#include <map>
#include <string>

namespace echoprobe::exporter {

// Which addresses of a name a target takes.
enum class AddressFamily { kAny, kIPv4, kIPv6 };

// One target as the user wrote it, with the settings of its group. A targets file of one
// entry a line gives every target the defaults; a file_sd group sets them for its targets.
struct TargetDefinition {
  // The entry as written: a host name, an address literal, or "dns:NAME" for every address of
  // NAME. The `target` label of its series.
  std::string entry;
  // The group's labels, given to every series of the target besides `target` and `ip`.
  std::map<std::string, std::string> labels;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);  // 0.1 s to 60 s
  int payload_size = 24;  // bytes of echo data, the probe's own layout at the least
  std::string source;     // an address literal to send from; empty: the kernel's choice
  AddressFamily family = AddressFamily::kAny;
  std::string origin;  // where it was written, for errors: "FILE:LINE" or "argument N"

  bool operator==(const TargetDefinition&) const = default;
};

}  // namespace echoprobe::exporter
