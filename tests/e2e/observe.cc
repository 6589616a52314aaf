/*
 * Looks at a running process from outside, through /proc and through the pipe it writes to.
 * StatusFields() and DescriptorTarget() take one snapshot each, and the Await functions repeat
 * such a snapshot with a short sleep until it matches or a steady-clock deadline passes.
 * ReadLines() keeps the same kind of deadline but sleeps in poll().
 */
#include "observe.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

namespace echoprobe::e2e {

std::map<std::string, std::string> StatusFields(pid_t pid, pid_t tid) {
  std::string path = "/proc/" + std::to_string(pid);
  if (tid != 0) path += "/task/" + std::to_string(tid);
  std::ifstream file(path + "/status");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(file, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // For "State:\tT (stopped)" the value starts after the tab and is "T (stopped)"; a field with
    // nothing but white space is kept as "".
    auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

std::vector<pid_t> ThreadIds(pid_t pid) {
  std::vector<pid_t> ids;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // With the error code passed in, a directory that cannot be opened gives an empty range instead
  // of an exception.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error))
    ids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  return ids;
}

bool MaskHolds(const std::string& mask, int signal) {
  // Signals count from 1 and bits from 0: mask "1000" is hexadecimal with bit 12 set, so it holds
  // signal 13.
  return (std::stoull(mask, nullptr, 16) >> (signal - 1) & 1) != 0;
}

std::string DescriptorTarget(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  // readlink() writes no terminating zero, so the string is built from the length.
  return length < 0 ? "" : std::string(target, static_cast<std::size_t>(length));
}

bool AwaitSocket(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      const std::string fd = entry.path().filename().string();
      if (DescriptorTarget(pid, std::stoi(fd)).starts_with("socket:")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool AwaitStopped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A process that is gone has no State field; the lookup then yields "", which does not match,
    // and the wait runs on to its deadline. The state is read before the clock, so even a zero
    // timeout gets one look.
    if (StatusFields(pid)["State"].starts_with("T")) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string Activity(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  std::string wait_channel;
  std::getline(std::ifstream(path + "/wchan"), wait_channel);
  std::string system_call;
  std::getline(std::ifstream(path + "/syscall"), system_call);
  return "state " + StatusFields(pid)["State"] + ", waiting in " + wait_channel + ", system call " +
         system_call;
}

std::optional<std::string> ReadLines(int fd, int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  while (std::count(text.begin(), text.end(), '\n') < count) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return std::nullopt;
    // After a timeout or an interrupting signal the loop works out the time left afresh, so
    // interruptions do not extend the deadline.
    if (polled <= 0) continue;
    char buffer[4096];
    // Takes whatever is there, so the result may run past the last line asked for.
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace echoprobe::e2e
