/*
 * Turns the command line into an Options, or into the error of the first argument that cannot be
 * taken. ParseOptions walks the arguments once, sorting them into targets, switches and flags with
 * a value; SplitFlag cuts a flag at its equals sign, and SetFlag picks the parser and the field by
 * name. The parsers report only what is wrong with the value, and Store or SetListen puts the
 * flag's name in front. A flag given twice keeps its last value, except that listen addresses add
 * up.
 */
#include "exporter/options.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace echoprobe::exporter {
namespace {

// One "--name VALUE" or "--name=VALUE" taken from the front of the arguments.
struct Flag {
  std::string_view name;
  // Empty optional when there is no equals sign, but an empty text for "--name=", which therefore
  // does not take the next argument as its value.
  std::optional<std::string_view> value;
};

// One dash works like two, so "-listen" is "--listen". Only the first equals sign splits:
// "--probe=/a=b" gives the value "/a=b". Both views point into the argument.
Flag SplitFlag(std::string_view argument) {
  argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return {argument, std::nullopt};
  return {argument.substr(0, equals), argument.substr(equals + 1)};
}

// The flags that take no value.
bool IsSwitch(std::string_view name) { return name == "h" || name == "help" || name == "version"; }

// A value with a control character would break the log line or the label it ends up in.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up are negative where char is signed, and UTF-8 text would
    // be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Result<int> ParseCount(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached, so "10x" fails although 10 was read; a number too large for int comes
  // back as an error and not as a wrapped value.
  if (error != std::errc() || end != text.data() + text.size() || value < 1) {
    return Fail("not a positive whole number: \"" + std::string(text) + "\"");
  }
  return value;
}

// A Result<T> from `parsed`, stored in `field`, with the flag's name before its error.
template <typename T, typename Field>
Result<> Store(Result<T> parsed, Field& field, std::string_view name) {
  if (!parsed) return std::unexpected(parsed.error().Within("--" + std::string(name)));
  // Reached only after a successful parse, so a refused value leaves the field as it was.
  field = *std::move(parsed);
  return {};
}

// What SetFlag needs to know beyond the options: whether the default address still stands.
struct ParseState {
  bool listen_given = false;
};

Result<> SetListen(Options& options, ParseState& state, std::string_view name,
                   std::string_view value) {
  auto address = ParseListenAddress(value);
  if (!address) return std::unexpected(address.error().Within("--" + std::string(name)));
  if (!state.listen_given) options.listen_addresses.clear();
  state.listen_given = true;
  options.listen_addresses.push_back(*std::move(address));
  return {};
}

Result<> SetFlag(Options& options, ParseState& state, std::string_view name,
                 std::string_view value) {
  if (name == "web.listen-address" || name == "listen") {
    return SetListen(options, state, name, value);
  }
  if (name == "web.telemetry-path") {
    if (!value.starts_with('/')) return Fail("--" + std::string(name) + ": must start with /");
    options.telemetry_path = value;
  } else if (name == "web.config.file") {
    options.web_config_file = value;
  } else if (name == "web.max-connections") {
    return Store(ParseCount(value), options.max_connections, name);
  } else if (name == "web.max-connections-per-address") {
    return Store(ParseCount(value), options.max_connections_per_address, name);
  } else if (name == "targets-file") {
    options.targets_file = value;
  } else if (name == "targets.resolve-interval") {
    return Store(ParseDuration(value), options.resolve_interval, name);
  } else if (name == "probe") {
    options.probe = value;
  } else if (name == "buckets-ms") {
    // Both bucket flags fill the same field in seconds, so the later one on the command line wins.
    return Store(ParseBuckets(value, 1000), options.buckets_seconds, name);
  } else if (name == "rtt.buckets") {
    return Store(ParseBuckets(value, 1), options.buckets_seconds, name);
  } else if (name == "log.level") {
    return Store(ParseLogLevel(value), options.log_level, name);
  } else if (name == "log.format") {
    return Store(ParseLogFormat(value), options.log_format, name);
  } else {
    return Fail("unknown option --" + std::string(name));
  }
  return {};
}

// The number at the front of `text`, taken off it.
std::optional<std::int64_t> TakeNumber(std::string_view& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Covers a missing number, one beyond 64 bits and a negative one; the text is then left
  // untouched.
  if (error != std::errc() || value < 0) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// The unit at the front of `text` in milliseconds, taken off it ("ms" before "m").
std::optional<std::int64_t> TakeUnit(std::string_view& text) {
  // With "m" first, "5ms" would leave an "s" that no number precedes, and be refused. A year is
  // 365 days.
  static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
      {"ms", 1},         {"s", 1000},        {"m", 60'000},        {"h", 3'600'000},
      {"d", 86'400'000}, {"w", 604'800'000}, {"y", 31'536'000'000}};
  for (const auto& [unit, milliseconds] : kUnits) {
    if (text.starts_with(unit)) {
      text.remove_prefix(unit.size());
      return milliseconds;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<double>> ParseBuckets(std::string_view text, double per_second) {
  std::vector<double> buckets;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, find gives npos and substr takes the whole rest as the last item.
    const std::string_view item = text.substr(0, comma);
    double value = 0;
    const auto [end, error] =
        std::from_chars(item.data(), item.data() + item.size(), value, std::chars_format::fixed);
    // The fixed format stops at the "e" of "1e-3", so the end check refuses it. An empty item, as
    // in "1,,2" or after a trailing comma, is an error too. The negated comparison also catches
    // NaN, which a plain value <= 0 would let through.
    if (error != std::errc() || end != item.data() + item.size() || !(value > 0)) {
      return Fail("not a positive number: \"" + std::string(item) + "\"");
    }
    // Divided, as the readings are: a reading of 5 ms is then exactly the bound 5 ms.
    value /= per_second;
    // Equal bounds are refused as well as falling ones.
    if (!buckets.empty() && value <= buckets.back()) return Fail("bounds must increase");
    buckets.push_back(value);
    if (comma == std::string_view::npos) return buckets;
    text.remove_prefix(comma + 1);
  }
}

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // Appended piece by piece: GCC 12 takes "\"" + std::string(text) for an overlapping copy.
  std::string quoted(1, '"');
  quoted.append(text).push_back('"');
  const auto malformed = [&] {
    return Fail("not a duration such as 500ms, 60s or 1m30s: " + quoted);
  };
  std::string_view rest = text;
  std::int64_t total = 0;
  // The body runs at least once, so that an empty text is malformed and does not pass as a sum of
  // zero.
  do {
    const auto number = TakeNumber(rest);
    const auto unit = number ? TakeUnit(rest) : std::nullopt;
    // Each part and the sum kept below half the range, so that no addition overflows.
    if (!unit || *number > INT64_MAX / *unit / 2) return malformed();
    // "1m30s" adds 1 * 60000 and then 30 * 1000, which makes 90000. Parts may come in any order
    // and may repeat.
    total += *number * *unit;
    if (total > INT64_MAX / 2) return malformed();
  } while (!rest.empty());
  if (total == 0) return Fail("not a positive duration: " + quoted);
  return std::chrono::milliseconds(total);
}

Result<Options> ParseOptions(std::span<const std::string_view> arguments) {
  Options options;
  // Put in before any flag is read, so the list is never empty. The result is dereferenced
  // unchecked: kDefaultListen must stay an address that parses.
  options.listen_addresses.push_back(*ParseListenAddress(kDefaultListen));
  ParseState state;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // Must come before the tests for a leading dash, or "--" would be split as a flag with an
    // empty name.
    if (argument == "--") {
      options.targets.insert(options.targets.end(), arguments.begin() + i + 1, arguments.end());
      break;
    }
    if (!argument.starts_with('-') || argument == "-") {
      options.targets.emplace_back(argument);
      continue;
    }
    Flag flag = SplitFlag(argument);
    // A switch with a value, such as "--help=x", falls through to SetFlag and is refused there as
    // an unknown option. After a plain switch the walk goes on, so a later mistake still fails.
    if (IsSwitch(flag.name) && !flag.value) {
      (flag.name == "version" ? options.version : options.help) = true;
      continue;
    }
    if (!flag.value) {
      // Asked before the name is looked up: a lone unknown "--port" at the end is told that it
      // needs a value.
      if (i + 1 == arguments.size())
        return Fail("option --" + std::string(flag.name) + " needs a value");
      // The next argument is taken whatever it looks like, even with a leading dash, and the
      // increment keeps it from being read again as a target or flag.
      flag.value = arguments[++i];
    }
    // Comes before SetFlag because the parsers quote the value in their errors, which would carry
    // the control character along.
    if (HasControlCharacter(*flag.value)) {
      return Fail("--" + std::string(flag.name) + ": a control character in the value");
    }
    if (auto set = SetFlag(options, state, flag.name, *flag.value); !set) {
      return std::unexpected(set.error());
    }
  }
  return options;
}

}  // namespace echoprobe::exporter
