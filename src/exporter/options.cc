/*
 * Turns the command line into an Options, or into an error that names what was wrong. ParseOptions
 * walks the arguments once: it splits a flag with SplitFlag, fetches a missing value from the next
 * argument and hands the pair to SetFlag, which stores it; other arguments become targets. The
 * first error ends the parse. A repeated flag overwrites the earlier value.
 */
#include "exporter/options.h"

#include <charconv>
#include <cstddef>
#include <optional>

namespace echoprobe::exporter {
namespace {

// One "--name VALUE" or "--name=VALUE" taken from the front of the arguments.
struct Flag {
  std::string_view name;
  std::optional<std::string_view> value;
};

Flag SplitFlag(std::string_view argument) {
  // One dash or two are taken alike, so -listen=A is the same as --listen=A.
  argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
  // Only the first '=' splits, so a value may hold one itself: --probe=/a=b gives /a=b.
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return {argument, std::nullopt};
  return {argument.substr(0, equals), argument.substr(equals + 1)};
}

Result<> SetFlag(Options& options, std::string_view name, std::string_view value) {
  if (name == "listen") {
    options.listen = value;
  } else if (name == "targets-file") {
    options.targets_file = value;
  } else if (name == "probe") {
    options.probe = value;
  } else if (name == "buckets-ms") {
    auto buckets = ParseBuckets(value);
    if (!buckets) return std::unexpected(buckets.error().Within("--buckets-ms"));
    options.buckets_ms = *std::move(buckets);
  } else {
    return Fail("unknown option --" + std::string(name));
  }
  return {};
}

}  // namespace

Result<std::vector<int>> ParseBuckets(std::string_view text) {
  std::vector<int> buckets;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    int value = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    // The whole item must be read: "0.5" stops at the dot, while "" and an overflowing number set
    // the error. Empty text fails here too, so a returned list holds at least one bound.
    if (error != std::errc() || end != item.data() + item.size() || value <= 0) {
      return Fail("not a positive whole number of milliseconds: \"" + std::string(item) + "\"");
    }
    if (!buckets.empty() && value <= buckets.back()) return Fail("bounds must increase");
    buckets.push_back(value);
    if (comma == std::string_view::npos) return buckets;
    text.remove_prefix(comma + 1);
  }
}

Result<Options> ParseOptions(std::span<const std::string_view> arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      options.targets.insert(options.targets.end(), arguments.begin() + i + 1, arguments.end());
      break;
    }
    if (!argument.starts_with('-') || argument == "-") {
      options.targets.emplace_back(argument);
      continue;
    }
    Flag flag = SplitFlag(argument);
    if (flag.name == "h" || flag.name == "help") {
      options.help = true;
      continue;
    }
    if (!flag.value) {
      if (i + 1 == arguments.size())
        return Fail("option --" + std::string(flag.name) + " needs a value");
      // The next argument is the value even if it starts with a dash; the increment keeps it from
      // being parsed again.
      flag.value = arguments[++i];
    }
    if (auto set = SetFlag(options, flag.name, *flag.value); !set) {
      return std::unexpected(set.error());
    }
  }
  return options;
}

}  // namespace echoprobe::exporter
