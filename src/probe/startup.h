#pragma once

#include <string_view>

#include "base/error.h"
#include "probe/privilege.h"

namespace echoprobe {

// The words in front of a failure to put /dev/null on a closed standard descriptor.
inline constexpr std::string_view kOpeningNullDevice = "opening /dev/null";

// Closes every descriptor above standard error that the process was started with, so that
// none (a parent's socket, a file of root's) stays open under the probe for its whole run.
void CloseInheritedDescriptors();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing opened
// later (the socket, the timer) becomes one of them and receives rows or log lines.
Result<> OpenStandardDescriptors();

// Gives SIGPIPE its default action and unblocks it, whatever the parent left, so that a reader
// that goes away ends the run at the next line. SIGINT and SIGHUP stay as they were.
void RestoreBrokenPipeSignal();

// Readies the process before its options are read: non-dumpable first, then the inherited
// descriptors closed and the standard ones opened, SIGPIPE, and privilege narrowed to what
// opening the socket needs.
Result<> StartUp(PrivilegeSystem& system);

// The same on the real kernel.
Result<> StartUp();

}  // namespace echoprobe
