/*
 * Opens the path once, checks the type and size on that same descriptor, and fills a string sized
 * beforehand, so bytes appended after the check are not read.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_descriptor.h"

namespace echoprobe {

std::optional<std::string> ReadFile(std::string_view path, std::size_t limit) {
  const FileDescriptor file(open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status{};
  if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  // The size it has now: one read takes the whole of a small file.
  std::string text(std::min(static_cast<std::size_t>(status.st_size), limit), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = read(file.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop, and the bytes read so far are still returned.
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return text;
}

}  // namespace echoprobe
