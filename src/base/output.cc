#include "base/output.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

namespace echoprobe {
namespace {

// Whether a write failed with `code` because nobody reads `fd` any more.
bool ReaderHasGone(int code) { return code == EPIPE || code == ECONNREFUSED || code == ENOTCONN; }

// The stat, seek and truncation that take a torn line back, each made as one call of the
// architecture's own: the system-call filter allows these on standard output and no other
// variant, whichever the C library would choose for its functions.
#if defined(__arm__)
// The kernel's struct stat64 of 32-bit ARM up to the file's mode; the C library's struct of
// that name follows its own choice of time and offset sizes.
struct KernelStat {
  std::uint64_t device;
  std::uint8_t padding[4];
  std::uint32_t short_inode;
  std::uint32_t mode;
  std::uint8_t rest[84];
};
static_assert(sizeof(KernelStat) == 104 && offsetof(KernelStat, mode) == 16);

bool IsRegularFile(int fd) {
  KernelStat status{};
  return syscall(SYS_fstat64, fd, &status) == 0 && S_ISREG(status.mode);
}

// The offset after a seek, or -1.
off64_t Seek(int fd, off64_t offset, int whence) {
  const auto bits = static_cast<std::uint64_t>(offset);
  off64_t result = 0;
  if (syscall(SYS__llseek, fd, static_cast<unsigned long>(bits >> 32),
              static_cast<unsigned long>(bits), &result, whence) != 0)
    return -1;
  return result;
}

bool Truncate(int fd, off64_t length) {
  // The 64-bit length goes in an even register pair, low word first.
  const auto bits = static_cast<std::uint64_t>(length);
  return syscall(SYS_ftruncate64, fd, 0, static_cast<unsigned long>(bits),
                 static_cast<unsigned long>(bits >> 32)) == 0;
}
#else
bool IsRegularFile(int fd) {
  struct stat status{};
  return syscall(SYS_fstat, fd, &status) == 0 && S_ISREG(status.st_mode);
}

off64_t Seek(int fd, off64_t offset, int whence) { return syscall(SYS_lseek, fd, offset, whence); }

bool Truncate(int fd, off64_t length) { return syscall(SYS_ftruncate, fd, length) == 0; }
#endif

// Cuts the `written` bytes just put on the regular file `fd` off again, if it is one. True
// when they are gone. Standard error is left as it is: the confinement allows no truncation
// of it, which would let a hijacked loop erase a log file.
bool TakeBack(int fd, std::size_t written) {
  if (fd == STDERR_FILENO || !IsRegularFile(fd)) return false;
  const off64_t end = Seek(fd, 0, SEEK_CUR);
  const auto begun = static_cast<off64_t>(written);
  if (end < begun) return false;
  if (!Truncate(fd, end - begun)) return false;
  // Without O_APPEND the next write goes where the cut was made, not past a hole.
  Seek(fd, end - begun, SEEK_SET);
  return true;
}

}  // namespace

[[gnu::hot]] std::size_t WriteOut(int fd, std::string_view text, WriteCall write_call) {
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

[[gnu::hot]] void LineWriter::Write(std::string_view lines) {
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
