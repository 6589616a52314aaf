/*
 * Reads the system's realtime clock, which may step backwards when it is set.
 */
#include "echo/wall_clock.h"

#include <time.h>

#include "base/duration.h"

namespace echoprobe {

[[gnu::hot]] std::int64_t LinuxWallClock::Now() const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

}  // namespace echoprobe
