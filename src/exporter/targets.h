#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exporter/target_definition.h"

namespace echoprobe::exporter {

// The prefix of an entry that stands for every address of a name: "dns:NAME".
inline constexpr std::string_view kAllAddressesPrefix = "dns:";

// A targets file larger than this is refused whole rather than read in part.
inline constexpr std::size_t kTargetsFileLimit = std::size_t{16} << 20;
// At most this many entries and this many groups in one file: each target is a probe.
inline constexpr std::size_t kTargetsLimit = 10000;
// At most this many labels in one group.
inline constexpr std::size_t kLabelsLimit = 64;
// The longest host name.
inline constexpr std::size_t kHostNameLimit = 253;

// The errors of the targets, after "FILE:LINE: " or "argument N: ".
inline constexpr std::string_view kNotUtf8 = "not valid UTF-8";
inline constexpr std::string_view kControlCharacter = "control character";
inline constexpr std::string_view kMoreThanOneTarget = "more than one target on a line";
inline constexpr std::string_view kNotATarget = "not a host name, an address or dns:NAME";
inline constexpr std::string_view kHostNameTooLong = "host name longer than 253 bytes";
inline constexpr std::string_view kTooManyTargets = "more than 10000 targets";
inline constexpr std::string_view kTooManyLabels = "more than 64 labels in a group";
inline constexpr std::string_view kConflictingTarget =
    "target given before with other labels or settings, at ";
// The errors of a file_sd file's structure.
inline constexpr std::string_view kNotAGroupList = "not a list of target groups";
inline constexpr std::string_view kNotAGroup = "a target group is a map of targets and labels";
inline constexpr std::string_view kNoTargetsKey = "target group without \"targets\"";
inline constexpr std::string_view kUnknownGroupKey = "unknown key in a target group: ";
inline constexpr std::string_view kTargetsNotAList = "\"targets\" is not a list of texts";
inline constexpr std::string_view kLabelsNotAMap = "\"labels\" is not a map of texts";
inline constexpr std::string_view kAlias = "aliases are not taken in a targets file";
inline constexpr std::string_view kMoreThanOneDocument = "more than one document";
// The errors of labels and of the settings written as labels.
inline constexpr std::string_view kBadLabelName = "label name is not [a-zA-Z_][a-zA-Z0-9_]*: ";
inline constexpr std::string_view kReservedLabelName = "label name is the exporter's own: ";
inline constexpr std::string_view kUnknownSetting = "unknown setting: ";
inline constexpr std::string_view kDuplicateLabel = "label given twice: ";
inline constexpr std::string_view kBadInterval =
    "__interval__ is not a duration from 100ms to 60s (such as 500ms, 1s, 1m)";
inline constexpr std::string_view kBadPayloadSize =
    "__payload_size__ is not a whole number of bytes from 24 to 65507";
inline constexpr std::string_view kBadSource = "__source__ is not an IPv4 or IPv6 address";
inline constexpr std::string_view kBadFamily = "__family__ is not ip4, ip6 or any";
// The errors of reading the file, after "reading targets file FILE: ".
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kFileTooLarge = "larger than 16 MiB";

// The settings of a file_sd group, written as labels with two underscores on each side, which
// Prometheus itself would drop: a file stays one that Prometheus reads as well.
inline constexpr std::string_view kIntervalSetting = "__interval__";
inline constexpr std::string_view kPayloadSizeSetting = "__payload_size__";
inline constexpr std::string_view kSourceSetting = "__source__";
inline constexpr std::string_view kFamilySetting = "__family__";
inline constexpr int kMinPayloadSize = 24;     // the probe's own layout
inline constexpr int kMaxPayloadSize = 65507;  // the most an IPv4 datagram holds

// How a targets file is written, by the end of its name.
enum class TargetsFormat { kLines, kFileSd };

// ".json", ".yml" and ".yaml" name file_sd files (Prometheus's list of groups of targets and
// labels); any other name a file of one target a line.
TargetsFormat FormatOf(std::string_view path);

// The targets of the arguments (origin "argument N", from 1) followed by those of the targets
// file at `file` (none when empty), each entry once. An entry written again with the same
// labels and settings is left out; with others it is an error.
Result<std::vector<TargetDefinition>> LoadTargets(std::span<const std::string> arguments,
                                                  const std::string& file);

// The targets in the text of a file of one target a line, named `file_name` in errors ("FILE:
// LINE: ..."): blank lines and everything from `#` on are left out.
Result<std::vector<TargetDefinition>> ParseTargetLines(std::string_view text,
                                                       std::string_view file_name);

// The targets in the text of a file_sd file (JSON or YAML), named `file_name` in errors.
Result<std::vector<TargetDefinition>> ParseFileSd(std::string_view text,
                                                  std::string_view file_name);

// The text of the targets file at `path`, read without waiting: a FIFO, a device or a
// directory is refused, and so is a file larger than kTargetsFileLimit.
Result<std::string> ReadTargetsFile(const std::string& path);

// Why `entry` is not a target (a host name, an IPv4 or IPv6 address, or "dns:" and a host
// name), or nothing when it is one.
std::optional<std::string_view> EntryProblem(std::string_view entry);

// Whether `text` is a host name by RFC 1123: dot-separated labels of letters, digits and inner
// hyphens, the last not all digits, 253 bytes at most, a final dot allowed.
bool IsHostName(std::string_view text);

// Whether `text` is an IPv4 or IPv6 address (with a zone: "fe80::1%eth0").
bool IsAddressLiteral(std::string_view text);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The entries of the targets file at `path`, in their order: what the supervisor runs until
// it takes the definitions themselves.
Result<std::vector<std::string>> ReadTargets(const std::string& path);

// `first` followed by those of `second` that it lacks, each once, in their order.
std::vector<std::string> JoinTargets(const std::vector<std::string>& first,
                                     const std::vector<std::string>& second);

}  // namespace echoprobe::exporter
