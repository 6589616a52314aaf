#include "echo/random_source.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>

#include "base/duration.h"

namespace echoprobe {

void LinuxRandomSource::Fill(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Only a kernel without getrandom (before 3.17) gets here. Reading a device instead
      // would open a file after start-up; the clock's nanoseconds stand in, weak but without
      // a file, and the session keeps even equal UUIDs apart.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      auto state = static_cast<std::uint64_t>(Nanoseconds(now));
      for (; filled < bytes.size(); ++filled) {
        state = state * 6364136223846793005U + 1442695040888963407U;
        bytes[filled] = static_cast<std::uint8_t>(state >> 56);
      }
    }
  }
}

}  // namespace echoprobe
