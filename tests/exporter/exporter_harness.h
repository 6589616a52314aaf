#pragma once

// What the exporter's end-to-end tests share: a directory of their own, a running exporter,
// scrapes of its metrics and waits for a condition.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace echoprobe::testing {

// A fresh directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/echoprobe-exporter-test-XXXXXX";
    path_ = mkdtemp(pattern.data());
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TCP port that nothing listens on just now.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

inline std::string Listen(int port) { return "127.0.0.1:" + std::to_string(port); }

// The body of GET /metrics on the loopback port, or "" when nothing answers.
inline std::string Scrape(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
      response.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

// The value of the series `series` (name and labels as the exposition writes them).
inline std::optional<double> Value(const std::string& metrics, const std::string& series) {
  const auto at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(metrics.c_str() + at + series.size() + 2, nullptr);
}

// The lines of `metrics` that are series of `name` (any labels), comments left out.
inline std::vector<std::string> SeriesOf(const std::string& metrics, const std::string& name) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < metrics.size()) {
    const std::size_t end = std::min(metrics.find('\n', at), metrics.size());
    const std::string line = metrics.substr(at, end - at);
    if (line.starts_with(name + "{") || line.starts_with(name + " ")) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// A running exporter, killed with the object if it still runs. `in_child` runs in the child
// before the exec (to enter namespaces, say); it ends the child with status 125 by returning
// false.
class Exporter {
 public:
  explicit Exporter(const std::string& path, const std::vector<std::string>& arguments,
                    const std::function<bool()>& in_child = {}) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      if (in_child && !in_child()) _exit(125);
      std::vector<char*> argv = {const_cast<char*>(path.c_str())};
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(err[1]);
    err_ = err[0];
  }
  ~Exporter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (err_ >= 0) close(err_);
  }
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the end and returns the exit status (-1 for a signal) and what it logged.
  std::pair<int, std::string> Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    std::string log;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(err_, buffer, sizeof buffer)) > 0)
      log.append(buffer, static_cast<std::size_t>(got));
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, log};
  }

  // Waits at most `limit` for the end, then kills it; as Wait, or nothing when it was killed.
  std::optional<std::pair<int, std::string>> WaitAtMost(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    pid_ = -1;
    std::string log;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(err_, buffer, sizeof buffer)) > 0)
      log.append(buffer, static_cast<std::size_t>(got));
    return std::pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, log);
  }

  // Stops it with SIGTERM and returns what Wait returns.
  std::pair<int, std::string> Stop() {
    kill(pid_, SIGTERM);
    return Wait();
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

}  // namespace echoprobe::testing
