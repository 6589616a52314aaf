#pragma once

#include <functional>

#include "base/error.h"

namespace echoprobe {

// What the program runs at the fixed points of a session's start-up; an unset hook is
// skipped. Start-up goes: before_socket, socket(), after_socket, the kernel filters and the
// queue emptied, the other socket options, ready, the first request, the time zone, running,
// the first read.
struct StartupHooks {
  // Immediately before the socket() call that opens the raw socket (e.g. to raise the one
  // capability it needs); an error ends the run without the call.
  std::function<Result<>()> before_socket;
  // Immediately after that socket() call, whatever its result (e.g. to lower it again).
  std::function<void()> after_socket;
  // The ready point: the socket is open and set up and the first request is about to go out
  // (the privilege drop goes here). An error ends the run before the first request.
  std::function<Result<>()> ready;
  // The running point: the first request is out and the time zone read, and nothing has
  // been read from the socket yet (confinement goes here). Nothing after it opens a file or
  // a socket. An error ends the run.
  std::function<Result<>()> running;
};

}  // namespace echoprobe
