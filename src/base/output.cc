#include "base/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace echoprobe {
namespace {

// Whether a write failed with `code` because nobody reads `fd` any more.
bool ReaderHasGone(int code) { return code == EPIPE || code == ECONNREFUSED || code == ENOTCONN; }

// Cuts the `written` bytes just put on the regular file `fd` off again, if it is one. True
// when they are gone.
bool TakeBack(int fd, std::size_t written) {
  struct stat status{};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  const auto begun = static_cast<off_t>(written);
  if (end < begun) return false;
  if (ftruncate(fd, end - begun) != 0) return false;
  // Without O_APPEND the next write goes where the cut was made, not past a hole.
  lseek(fd, end - begun, SEEK_SET);
  return true;
}

}  // namespace

std::size_t WriteOut(int fd, std::string_view text, WriteCall write_call) {
  if (write_call == nullptr) write_call = &::write;
  std::size_t written = 0;
  int failed_in_a_row = 0;
  int code = 0;
  while (written < text.size() && failed_in_a_row < kWriteAttemptsWithoutProgress) {
    const ssize_t count = write_call(fd, text.data() + written, text.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      failed_in_a_row = 0;
      continue;
    }
    code = count < 0 ? errno : 0;
    if (code != EINTR) break;
    ++failed_in_a_row;
  }
  if (written == text.size()) return written;
  // A pipe's reader that left has raised SIGPIPE already, which ended the process (start-up
  // gives it its default action, unblocked); a socket's reader that left raises nothing.
  if (ReaderHasGone(code)) kill(getpid(), SIGPIPE);
  if (written > 0 && TakeBack(fd, written)) return 0;
  return written;
}

void LineWriter::Write(std::string_view lines) {
  if (unfinished_.empty()) {
    const std::size_t written = WriteOut(fd_, lines, write_);
    if (written > 0 && written < lines.size()) unfinished_ = lines.substr(written);
    return;
  }
  // One write for the rest of the torn line and the new lines, as for any line.
  std::string joined = unfinished_ + std::string(lines);
  const std::size_t written = WriteOut(fd_, joined, write_);
  if (written == joined.size()) {
    unfinished_.clear();
  } else if (written < unfinished_.size()) {
    // The new lines were never begun: they are dropped, and the torn one waits again.
    unfinished_.erase(0, written);
  } else {
    unfinished_ = joined.substr(written);
  }
}

}  // namespace echoprobe
