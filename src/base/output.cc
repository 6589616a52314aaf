#include "base/output.h"

#include <unistd.h>

namespace echoprobe {

void WriteOut(int fd, std::string_view text) {
  // A failure changes nothing for the run, and a reader that has gone ends the process
  // through SIGPIPE's default action.
  if (!text.empty()) (void)!write(fd, text.data(), text.size());
}

}  // namespace echoprobe
