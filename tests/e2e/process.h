#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/binary_copy.h"

namespace echoprobe::e2e {

// The path of the echoprobe binary under test: $ECHOPROBE_BINARY when it is set and not empty
// (CI points it at the release build), else the one built with the tests.
const char* BinaryPath();
inline const char* const kBinary = BinaryPath();

// The argument vector that execv takes for `argv`: pointers into its strings, which must
// outlive it, and a null pointer last.
std::vector<char*> ExecArguments(const std::vector<std::string>& argv);

// How a child process ended and what it wrote.
struct ProcessResult {
  int exit_status = -1;  // -1 when it ended by a signal
  int signal = 0;        // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
  // When it timed out: what it was doing then (see Activity).
  std::string activity;
};

// Runs `path` with `argv` exactly as given (argument zero included; an empty vector gives the
// child no arguments at all), no standard input, and kills it after `timeout`.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The same, with the child's real and effective user and group IDs set to `uid` and `gid`
// (and no supplementary groups) before it execs.
ProcessResult RunProcessAs(uid_t uid, gid_t gid, const std::string& path,
                           const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What keeps the tests from opening raw sockets, creating network namespaces and mounting
// in them, or "" when nothing does: not being root, or (as root in a container that withholds
// them) lacking CAP_NET_ADMIN, CAP_NET_RAW or CAP_SYS_ADMIN.
std::string MissingPrivilege();

}  // namespace echoprobe::e2e

// Skips the current test, visibly, when it lacks the privilege it needs.
#define ECHOPROBE_REQUIRE_ROOT()                                                            \
  do {                                                                                      \
    if (const std::string missing = ::echoprobe::e2e::MissingPrivilege(); !missing.empty()) \
      GTEST_SKIP() << missing;                                                              \
  } while (false)
