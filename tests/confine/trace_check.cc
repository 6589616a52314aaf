// Checks traced runs of the probe against its own system-call filter: every call a probe made
// after installing the filter must be one the filter allows. Reads the per-process files of
// `strace -ff -n -e raw=!execve` (so that the probe's path shows and every other argument is
// a number) and judges each call with the program SystemCallFilter builds for that process and
// its socket. Prints the calls seen by name, the refused ones with their place, and exits 1
// when one was refused or no traced process installed the filter.
//
//   confine_trace_check TRACE_FILE_OR_DIRECTORY...

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "probe/confine.h"
#include "testing/seccomp_filter.h"

namespace echoprobe {
namespace {

// One traced call: "[ 257] openat(0xffffff9c, 0x55d0, 0x80000) = 0x3".
struct TracedCall {
  long number = -1;
  std::string name;
  std::array<std::uint64_t, 6> arguments{};
  std::string result;
};

// The call on `line`, or nothing for a line that is not one (a signal, the exit).
std::optional<TracedCall> ParseCall(const std::string& line) {
  if (line.empty() || line[0] != '[') return std::nullopt;
  const auto close = line.find(']');
  const auto open = line.find('(', close);
  if (close == std::string::npos || open == std::string::npos) return std::nullopt;
  TracedCall call;
  call.number = std::strtol(line.c_str() + 1, nullptr, 10);
  call.name = line.substr(close + 2, open - close - 2);
  call.name.erase(0, call.name.find_first_not_of(' '));
  // Arguments up to the closing parenthesis before the result, which strace pads; a resumed
  // call's text is no number and stays 0.
  const auto equals = line.rfind(" = ");
  const auto end = equals == std::string::npos ? std::string::npos : line.rfind(')', equals);
  const std::string list = line.substr(open + 1, end == std::string::npos ? 0 : end - open - 1);
  std::size_t at = 0;
  for (std::size_t index = 0; index < call.arguments.size() && at < list.size(); ++index) {
    const auto comma = list.find(", ", at);
    const std::string text = list.substr(at, comma == std::string::npos ? comma : comma - at);
    call.arguments[index] = std::strtoull(text.c_str(), nullptr, 0);
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  if (equals != std::string::npos) call.result = line.substr(equals + 3);
  return call;
}

// Whether `line` is the execve of a binary named echoprobe that succeeded.
bool ExecsTheProbe(const std::string& line) {
  return line.find("execve(\"") != std::string::npos &&
         line.find("/echoprobe\", ") != std::string::npos && line.ends_with(" = 0");
}

// What the check found over all files.
struct Findings {
  int confined_processes = 0;
  std::map<std::string, long> allowed;  // calls by name, how often
  std::vector<std::string> refused;     // each with its file and line
};

// The process ID in a trace file's name ("t.12345").
std::uint32_t ProcessOf(const std::string& path) {
  const auto dot = path.rfind('.');
  return dot == std::string::npos
             ? 0
             : static_cast<std::uint32_t>(std::strtoul(path.c_str() + dot + 1, nullptr, 10));
}

void CheckFile(const std::string& path, Findings& findings) {
  std::ifstream file(path);
  bool probe = false;
  bool confined = false;
  FilterSubjects subjects{ProcessOf(path), 0};
  std::vector<sock_filter> program;
  int line_number = 0;
  for (std::string line; std::getline(file, line);) {
    ++line_number;
    if (line.find("execve(") != std::string::npos) {
      if (!line.ends_with(" = 0")) continue;
      probe = ExecsTheProbe(line);
      confined = false;
      continue;
    }
    if (!probe) continue;
    const std::optional<TracedCall> call = ParseCall(line);
    if (!call) continue;
    if (!confined) {
      // The socket the filter pins sendmsg and recvmsg to is the last one opened before it;
      // the process as it sees itself (in a PID namespace, say) is getpid's answer.
      if (call->name == "socket" && call->result.rfind("0x", 0) == 0)
        subjects.socket =
            static_cast<std::uint32_t>(std::strtoul(call->result.c_str(), nullptr, 0));
      if (call->name == "getpid")
        subjects.self = static_cast<std::uint32_t>(std::strtoul(call->result.c_str(), nullptr, 0));
      if (call->name == "seccomp" && call->arguments[0] == SECCOMP_SET_MODE_FILTER &&
          call->result == "0") {
        confined = true;
        ++findings.confined_processes;
        program = SystemCallFilter(LoopCallRules(), subjects);
      }
      continue;
    }
    seccomp_data data{};
    data.nr = static_cast<int>(call->number);
    data.arch = kBuildArchitecture;
    std::copy(call->arguments.begin(), call->arguments.end(), data.args);
    if (RunSeccompFilter(program, data) == SECCOMP_RET_ALLOW) {
      ++findings.allowed[call->name];
    } else {
      std::string place = path;
      place += ":" + std::to_string(line_number) + ": ";
      place += line;
      findings.refused.push_back(std::move(place));
    }
  }
}

}  // namespace
}  // namespace echoprobe

int main(int argc, char** argv) {
  echoprobe::Findings findings;
  for (int i = 1; i < argc; ++i) {
    if (!std::filesystem::is_directory(argv[i])) {
      echoprobe::CheckFile(argv[i], findings);
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
      echoprobe::CheckFile(entry.path().string(), findings);
  }
  std::cout << "confined probe processes traced: " << findings.confined_processes << "\n";
  for (const auto& [name, count] : findings.allowed)
    std::cout << "allowed " << name << " " << count << "\n";
  for (const std::string& place : findings.refused) std::cout << "REFUSED " << place << "\n";
  if (findings.confined_processes == 0) {
    std::cout << "no traced process installed the filter\n";
    return EXIT_FAILURE;
  }
  return findings.refused.empty() ? EXIT_SUCCESS : EXIT_FAILURE;
}
