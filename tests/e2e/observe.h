#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace echoprobe::e2e {

// The fields of /proc/`pid`/status (or of one thread's, with `tid`) by name, the values
// without their leading white space; empty once the process is gone.
std::map<std::string, std::string> StatusFields(pid_t pid, pid_t tid = 0);

// The thread IDs of process `pid`.
std::vector<pid_t> ThreadIds(pid_t pid);

// True when bit `signal` - 1 is set in a signal mask field of /proc/PID/status ("SigIgn").
bool MaskHolds(const std::string& mask, int signal);

// What descriptor `fd` of process `pid` is open on ("/dev/null", "socket:[123]"), or "" when
// it is not open.
std::string DescriptorTarget(pid_t pid, int fd);

// Waits up to `timeout` until process `pid` has a socket open; false when it never did.
bool AwaitSocket(pid_t pid, std::chrono::milliseconds timeout);

// Waits up to `timeout` until process `pid` is stopped (state T): a stop signal takes effect
// only once the process is next scheduled, which on a loaded machine is well after the kill.
bool AwaitStopped(pid_t pid, std::chrono::milliseconds timeout);

// What process `pid` is doing, for a failure message: its state, wait channel and system call
// (number and arguments) from /proc.
std::string Activity(pid_t pid);

// Reads `fd` until `count` line feeds have arrived or `timeout` passes; the text read, or
// nothing when the time ran out or the pipe closed first.
std::optional<std::string> ReadLines(int fd, int count, std::chrono::milliseconds timeout);

}  // namespace echoprobe::e2e
