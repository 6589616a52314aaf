#include "exporter/targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "base/file_descriptor.h"
#include "base/system_error.h"
#include "exporter/options.h"

namespace echoprobe::exporter {
namespace {

constexpr std::chrono::milliseconds kMinInterval{100};
constexpr std::chrono::milliseconds kMaxInterval{60'000};
// The longest interface name that a zone may give.
constexpr std::size_t kZoneLimit = 15;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The code point that starts `text` and its length in bytes, or a length of 0 when the bytes
// there are not UTF-8.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return {first, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;
  if ((first & 0xe0) == 0xc0) {
    length = 2, code = first & 0x1f, least = 0x80;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3, code = first & 0x0f, least = 0x800;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4, code = first & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3f);
  }
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  if (code < least || surrogate || code > 0x10ffff) return {0, 0};
  return {code, length};
}

bool IsControl(char32_t code) { return code < 0x20 || (code >= 0x7f && code < 0xa0); }

// Why `text` cannot stand in a label or a line, or nothing when it can.
std::optional<std::string_view> TextProblem(std::string_view text) {
  while (!text.empty()) {
    const auto [code, length] = DecodeUtf8(text);
    if (length == 0) return kNotUtf8;
    if (IsControl(code)) return kControlCharacter;
    text.remove_prefix(length);
  }
  return std::nullopt;
}

// `text` in double quotes when it is short printable ASCII, else nothing: an error names what
// a user wrote without copying a secret or a control character into the log.
std::string Quoted(std::string_view text) {
  const bool plain =
      text.size() <= 64 && std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7f; });
  return plain ? "\"" + std::string(text) + "\"" : "(not shown)";
}

bool IsHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) { return IsLetter(c) || IsDigit(c) || c == '-'; });
}

bool IsZone(std::string_view zone) {
  return !zone.empty() && zone.size() <= kZoneLimit && std::ranges::all_of(zone, [](char c) {
    return IsLetter(c) || IsDigit(c) || c == '_' || c == '-' || c == '.';
  });
}

bool IsLabelName(std::string_view name) {
  if (name.empty() || IsDigit(name.front())) return false;
  return std::ranges::all_of(name, [](char c) { return IsLetter(c) || IsDigit(c) || c == '_'; });
}

// The labels that the exporter gives every series itself, and the histogram's.
bool IsReservedLabel(std::string_view name) {
  return name == "target" || name == "ip" || name == "le" || name == "error";
}

std::string AtLine(std::string_view file_name, std::size_t line) {
  return std::string(file_name) + ":" + std::to_string(line);
}

Error At(std::string_view origin, std::string_view text) {
  return Error(std::string(text)).Within(origin);
}

// Targets each once: the first place an entry is written decides, and a second with other
// labels or settings is an error.
class TargetSet {
 public:
  Result<> Add(TargetDefinition spec) {
    const auto [place, added] = index_.emplace(spec.entry, targets_.size());
    if (added) {
      targets_.push_back(std::move(spec));
      return {};
    }
    const TargetDefinition& first = targets_[place->second];
    TargetDefinition again = spec;
    again.origin = first.origin;
    if (again != first) {
      return std::unexpected(At(spec.origin, std::string(kConflictingTarget) + first.origin));
    }
    return {};
  }

  Result<> Add(std::vector<TargetDefinition> specs) {
    for (TargetDefinition& spec : specs) {
      if (auto added = Add(std::move(spec)); !added) return added;
    }
    return {};
  }

  std::vector<TargetDefinition> Take() { return std::move(targets_); }

 private:
  std::vector<TargetDefinition> targets_;
  std::map<std::string, std::size_t> index_;
};

// Applies the setting `name` = `value` to `spec`, or says why it cannot.
std::optional<std::string> ApplySetting(TargetDefinition& spec, std::string_view name,
                                        std::string_view value) {
  if (name == kIntervalSetting) {
    // Written as Prometheus writes durations, as the flags are.
    const auto interval = ParseDuration(value);
    if (!interval || *interval < kMinInterval || *interval > kMaxInterval) {
      return std::string(kBadInterval);
    }
    spec.interval = *interval;
  } else if (name == kPayloadSizeSetting) {
    int size = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
    if (error != std::errc() || end != value.data() + value.size() || size < kMinPayloadSize ||
        size > kMaxPayloadSize) {
      return std::string(kBadPayloadSize);
    }
    spec.payload_size = size;
  } else if (name == kSourceSetting) {
    if (!IsAddressLiteral(value)) return std::string(kBadSource);
    spec.source = value;
  } else if (name == kFamilySetting) {
    if (value == "ip4") {
      spec.family = AddressFamily::kIPv4;
    } else if (value == "ip6") {
      spec.family = AddressFamily::kIPv6;
    } else if (value == "any") {
      spec.family = AddressFamily::kAny;
    } else {
      return std::string(kBadFamily);
    }
  } else {
    return std::string(kUnknownSetting) + Quoted(name);
  }
  return std::nullopt;
}

// Why a file_sd file is refused, thrown out of the parser's callbacks and caught in
// ParseFileSd: the parser stops at the first thing refused.
struct Refusal {
  Error error;
  bool limit = false;  // a limit reached, rather than a structure out of place
};

// The parser's events taken and dropped: whether a text parses at all.
class IgnoreEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Reading a file_sd file from the parser's events, without building the document: the file
// is refused at the first thing out of place, so that a large one costs no more than the
// targets it is allowed, and an alias, which could multiply them, is not taken.
class FileSdReader : public YAML::EventHandler {
 public:
  explicit FileSdReader(std::string_view file_name) : file_name_(file_name) {}

  std::vector<TargetDefinition> Take() { return targets_.Take(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { Refuse(mark, kAlias); }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    switch (state_) {
      case State::kTop:
        state_ = State::kDone;
        return;
      case State::kTargetsValue:
      case State::kLabelsValue:
        state_ = State::kGroupKey;
        return;
      case State::kLabelValue:
        return Label(mark, "");
      case State::kGroups:
      case State::kGroupKey:
      case State::kTargetEntries:
      case State::kLabelName:
      case State::kDone:
        return Unexpected(mark);
    }
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    switch (state_) {
      case State::kGroupKey:
        return GroupKey(mark, value);
      case State::kTargetEntries:
        return Entry(mark, value);
      case State::kLabelName:
        label_name_ = value, label_mark_ = mark, state_ = State::kLabelValue;
        return;
      case State::kLabelValue:
        return Label(mark, value);
      case State::kTop:
      case State::kGroups:
      case State::kTargetsValue:
      case State::kLabelsValue:
      case State::kDone:
        return Unexpected(mark);
    }
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    if (state_ == State::kTop) {
      state_ = State::kGroups;
    } else if (state_ == State::kTargetsValue) {
      state_ = State::kTargetEntries;
    } else {
      Unexpected(mark);
    }
  }

  void OnSequenceEnd() override {
    state_ = state_ == State::kGroups ? State::kDone : State::kGroupKey;
  }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    if (state_ == State::kGroups) {
      StartGroup(mark);
    } else if (state_ == State::kLabelsValue) {
      state_ = State::kLabelName;
    } else {
      Unexpected(mark);
    }
  }

  void OnMapEnd() override {
    if (state_ == State::kLabelName) {
      state_ = State::kGroupKey;
    } else {
      EndGroup();
    }
  }

 private:
  // Where the reader is: what the next event may be.
  enum class State {
    kTop,            // the document: a list of groups, or nothing
    kGroups,         // the list: a group, or its end
    kGroupKey,       // a group: "targets", "labels", or its end
    kTargetsValue,   // after "targets": a list, or nothing
    kTargetEntries,  // the list of targets: an entry, or its end
    kLabelsValue,    // after "labels": a map, or nothing
    kLabelName,      // the map of labels: a name, or its end
    kLabelValue,     // after a label's name: its value
    kDone,           // after the list
  };

  std::string Origin(const YAML::Mark& mark) const {
    return AtLine(file_name_, mark.is_null() ? 0 : static_cast<std::size_t>(mark.line) + 1);
  }

  [[noreturn]] void Refuse(const YAML::Mark& mark, std::string_view text) const {
    throw Refusal{At(Origin(mark), text)};
  }

  [[noreturn]] void RefuseOverLimit(const YAML::Mark& mark, std::string_view text) const {
    throw Refusal{At(Origin(mark), text), true};
  }

  // Something where the state does not allow it: the error names what was expected.
  [[noreturn]] void Unexpected(const YAML::Mark& mark) const {
    switch (state_) {
      case State::kTop:
      case State::kDone:
        Refuse(mark, kNotAGroupList);
      case State::kGroups:
        Refuse(mark, kNotAGroup);
      case State::kGroupKey:
        Refuse(mark, std::string(kUnknownGroupKey) + "(not shown)");
      case State::kTargetsValue:
      case State::kTargetEntries:
        Refuse(mark, kTargetsNotAList);
      case State::kLabelsValue:
      case State::kLabelName:
      case State::kLabelValue:
        Refuse(mark, kLabelsNotAMap);
    }
    Refuse(mark, kNotAGroupList);
  }

  void StartGroup(const YAML::Mark& mark) {
    if (++groups_ > kTargetsLimit) RefuseOverLimit(mark, kTooManyTargets);
    group_ = TargetDefinition();
    group_mark_ = mark;
    group_entries_.clear();
    has_targets_ = false;
    state_ = State::kGroupKey;
  }

  void GroupKey(const YAML::Mark& mark, const std::string& key) {
    if (key == "targets") {
      has_targets_ = true;
      state_ = State::kTargetsValue;
    } else if (key == "labels") {
      state_ = State::kLabelsValue;
    } else {
      Refuse(mark, std::string(kUnknownGroupKey) + Quoted(key));
    }
  }

  void Entry(const YAML::Mark& mark, const std::string& entry) {
    if (++entries_ > kTargetsLimit) RefuseOverLimit(mark, kTooManyTargets);
    if (auto problem = EntryProblem(entry)) Refuse(mark, *problem);
    group_entries_.emplace_back(entry, Origin(mark));
  }

  void Label(const YAML::Mark& mark, const std::string& value) {
    state_ = State::kLabelName;
    if (++group_labels_ > kLabelsLimit) RefuseOverLimit(label_mark_, kTooManyLabels);
    if (auto problem = TextProblem(value)) Refuse(mark, *problem);
    if (!group_label_names_.insert(label_name_).second) {
      Refuse(label_mark_, std::string(kDuplicateLabel) + Quoted(label_name_));
    }
    if (auto problem = ApplyLabel(label_name_, value, group_)) Refuse(label_mark_, *problem);
  }

  // Checks the label `name` and applies it when it is a setting; says why when it cannot be.
  static std::optional<std::string> ApplyLabel(const std::string& name, const std::string& value,
                                               TargetDefinition& spec) {
    if (!IsLabelName(name)) return std::string(kBadLabelName) + Quoted(name);
    if (name.starts_with("__")) return ApplySetting(spec, name, value);
    if (IsReservedLabel(name)) return std::string(kReservedLabelName) + Quoted(name);
    spec.labels[name] = value;
    return std::nullopt;
  }

  // The group's targets, each with the group's labels and settings, whichever came first.
  void EndGroup() {
    if (!has_targets_) Refuse(group_mark_, kNoTargetsKey);
    for (auto& [entry, origin] : group_entries_) {
      TargetDefinition spec = group_;
      spec.entry = std::move(entry);
      spec.origin = std::move(origin);
      if (auto added = targets_.Add(std::move(spec)); !added) throw Refusal{added.error()};
    }
    group_labels_ = 0;
    group_label_names_.clear();
    state_ = State::kGroups;
  }

  std::string_view file_name_;
  State state_ = State::kTop;
  TargetSet targets_;
  std::size_t groups_ = 0;
  std::size_t entries_ = 0;
  // The group being read.
  TargetDefinition group_;
  YAML::Mark group_mark_;
  std::vector<std::pair<std::string, std::string>> group_entries_;  // entry, origin
  std::size_t group_labels_ = 0;
  std::set<std::string> group_label_names_;
  bool has_targets_ = false;
  std::string label_name_;
  YAML::Mark label_mark_;
};

// The first line of `text` that is not UTF-8, counted from 1, or 0 when all are.
std::size_t FirstLineNotUtf8(std::string_view text) {
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (!IsValidUtf8(text.substr(0, end))) return line_number;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return 0;
}

// Runs the parser over `text`, a single document, with `handler` taking its events.
std::expected<void, Refusal> Parse(std::string_view text, std::string_view file_name,
                                   YAML::EventHandler& handler) {
  std::istringstream stream{std::string(text)};
  try {
    YAML::Parser parser(stream);
    if (parser.HandleNextDocument(handler) && parser.HandleNextDocument(handler)) {
      return std::unexpected(Refusal{At(AtLine(file_name, 1), kMoreThanOneDocument)});
    }
  } catch (const Refusal& refusal) {
    return std::unexpected(refusal);
  } catch (const YAML::Exception& failure) {
    const std::size_t line = failure.mark.is_null() ? 0 : failure.mark.line + 1;
    return std::unexpected(Refusal{At(AtLine(file_name, line), failure.msg)});
  }
  return {};
}

}  // namespace

TargetsFormat FormatOf(std::string_view path) {
  for (const std::string_view extension : {".json", ".yml", ".yaml"}) {
    if (path.ends_with(extension)) return TargetsFormat::kFileSd;
  }
  return TargetsFormat::kLines;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = DecodeUtf8(text).second;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

bool IsHostName(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > kHostNameLimit) return false;
  std::string_view last;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!IsHostLabel(last)) return false;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (dot != std::string_view::npos && rest.empty()) return false;  // ".." or a final ".."
  }
  // A last label of digits alone would read as a (short or malformed) IPv4 address.
  return !std::ranges::all_of(last, IsDigit);
}

bool IsAddressLiteral(std::string_view text) {
  const std::string whole(text);
  in_addr ipv4{};
  if (inet_pton(AF_INET, whole.c_str(), &ipv4) == 1) return true;
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos && !IsZone(text.substr(percent + 1))) return false;
  in6_addr ipv6{};
  return inet_pton(AF_INET6, whole.substr(0, percent).c_str(), &ipv6) == 1;
}

std::optional<std::string_view> EntryProblem(std::string_view entry) {
  if (std::ranges::any_of(entry, [](char c) { return c == ' ' || c == '\t'; })) {
    return kMoreThanOneTarget;
  }
  if (auto problem = TextProblem(entry)) return problem;
  std::string_view name = entry;
  const bool all_addresses = entry.starts_with(kAllAddressesPrefix);
  if (all_addresses) {
    name.remove_prefix(kAllAddressesPrefix.size());
  } else if (IsAddressLiteral(entry)) {
    return std::nullopt;
  }
  if (name.size() - (name.ends_with('.') ? 1 : 0) > kHostNameLimit) return kHostNameTooLong;
  if (!IsHostName(name)) return kNotATarget;
  return std::nullopt;
}

Result<std::vector<TargetDefinition>> ParseTargetLines(std::string_view text,
                                                       std::string_view file_name) {
  TargetSet targets;
  std::size_t line_number = 0;
  std::size_t entries = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view whole = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::string origin = AtLine(file_name, line_number);
    if (!IsValidUtf8(whole)) return std::unexpected(At(origin, kNotUtf8));
    const std::string_view line = Trim(whole.substr(0, whole.find('#')));
    if (line.empty()) continue;
    if (auto problem = EntryProblem(line)) return std::unexpected(At(origin, *problem));
    if (++entries > kTargetsLimit) return std::unexpected(At(origin, kTooManyTargets));
    TargetDefinition spec;
    spec.entry = line;
    spec.origin = origin;
    if (auto added = targets.Add(std::move(spec)); !added) return std::unexpected(added.error());
  }
  return targets.Take();
}

Result<std::vector<TargetDefinition>> ParseFileSd(std::string_view text,
                                                  std::string_view file_name) {
  // Before the parser sees it: yaml-cpp would take some bytes that are not UTF-8 as Latin-1.
  if (const std::size_t line = FirstLineNotUtf8(text); line != 0) {
    return std::unexpected(At(AtLine(file_name, line), kNotUtf8));
  }
  FileSdReader reader(file_name);
  if (auto parsed = Parse(text, file_name, reader); !parsed) {
    // A file that does not parse is told as such, rather than by the first thing out of
    // place, which a cut file's last line may seem to be.
    IgnoreEvents ignore;
    if (!parsed.error().limit) {
      if (auto syntax = Parse(text, file_name, ignore); !syntax)
        return std::unexpected(syntax.error().error);
    }
    return std::unexpected(parsed.error().error);
  }
  return reader.Take();
}

Result<std::string> ReadTargetsFile(const std::string& path) {
  const std::string context = "reading targets file " + path;
  // Without waiting: opening a FIFO for reading would wait for a writer.
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::unexpected(SystemCallError(context, errno));
  struct stat status{};
  if (fstat(file.get(), &status) != 0) return std::unexpected(SystemCallError(context, errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(At(context, kNotRegularFile));
  // One byte past the limit tells a file at the limit from a larger one, whatever fstat said.
  std::string text(
      std::min<std::size_t>(static_cast<std::size_t>(status.st_size) + 1, kTargetsFileLimit + 1),
      '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (filled > kTargetsFileLimit) return std::unexpected(At(context, kFileTooLarge));
      text.resize(std::min(text.size() * 2, kTargetsFileLimit + 1));
    }
    const ssize_t got = read(file.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(SystemCallError(context, errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return text;
}

Result<std::vector<TargetDefinition>> LoadTargets(std::span<const std::string> arguments,
                                                  const std::string& file) {
  TargetSet targets;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string origin = "argument " + std::to_string(i + 1);
    if (auto problem = EntryProblem(arguments[i])) return std::unexpected(At(origin, *problem));
    TargetDefinition spec;
    spec.entry = arguments[i];
    spec.origin = origin;
    if (auto added = targets.Add(std::move(spec)); !added) return std::unexpected(added.error());
  }
  if (file.empty()) return targets.Take();
  auto text = ReadTargetsFile(file);
  if (!text) return std::unexpected(text.error());
  auto from_file = FormatOf(file) == TargetsFormat::kFileSd ? ParseFileSd(*text, file)
                                                            : ParseTargetLines(*text, file);
  if (!from_file) return std::unexpected(from_file.error());
  if (auto added = targets.Add(*std::move(from_file)); !added) {
    return std::unexpected(added.error());
  }
  return targets.Take();
}

Result<std::vector<std::string>> ReadTargets(const std::string& path) {
  auto targets = LoadTargets({}, path);
  if (!targets) return std::unexpected(targets.error());
  std::vector<std::string> entries;
  entries.reserve(targets->size());
  for (const TargetDefinition& spec : *targets) entries.push_back(spec.entry);
  return entries;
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
