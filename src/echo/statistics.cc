#include "echo/statistics.h"

namespace echoprobe {

void Statistics::CountSent() {}
void Statistics::CountReply(std::int64_t) {}
Snapshot Statistics::Take() const { return {}; }

}  // namespace echoprobe
