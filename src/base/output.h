#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace echoprobe {

// How many writes in a row may make no progress (interrupted ones) before a text is given up.
inline constexpr int kWriteAttemptsWithoutProgress = 4;

// The write call, so that tests can stand in for the kernel.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes `text` (a whole line or lines) to `fd` as one unit: a short write is finished and an
// interrupted one tried again, a few times at most. When the rest cannot be written to a
// regular file other than standard error, the part that was is cut off again, so the file
// holds whole lines only. A
// reader that has gone (EPIPE, or ECONNREFUSED or ENOTCONN from a socket) ends the process by
// SIGPIPE, as it would on a pipe. Any other failure drops the text. Returns how many bytes of
// `text` are on `fd`: its size, 0, or on other outputs than files a part of it.
std::size_t WriteOut(int fd, std::string_view text, WriteCall write_call = nullptr);

// Writes the lines of a stream to one descriptor so that none is ever continued by the next:
// what an output other than a file took only part of is finished before the next line.
class LineWriter {
 public:
  explicit LineWriter(int fd, WriteCall write_call = nullptr) : fd_(fd), write_(write_call) {}

  // Writes `lines`, after the rest of a line a write left unfinished.
  void Write(std::string_view lines);

 private:
  int fd_;
  WriteCall write_;
  std::string unfinished_;  // the rest of a line begun and not finished, at most one line
};

}  // namespace echoprobe
