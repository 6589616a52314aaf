/*
 * Keeps one entry per descriptor and two running counts, in total and per address, which leave out
 * entries marked shed. Admission and expiry mark idle entries through Shed, which lowers the
 * counts at once, while the entry stays until Closed so that a closing connection is not picked
 * twice. No socket is touched here: the caller must shut down the descriptors it is handed.
 */
#include "exporter/connection_table.h"

namespace echoprobe::exporter {

int ConnectionTable::OldestIdle(const std::string* address) const {
  int oldest = -1;
  Clock::time_point since = Clock::time_point::max();
  for (const auto& [fd, entry] : entries_) {
    if (entry.busy || entry.shed || (address != nullptr && entry.address != *address)) continue;
    // Equal times go to the lower descriptor, so the choice does not depend on the hash map's
    // order.
    if (entry.idle_since < since || (entry.idle_since == since && fd < oldest)) {
      since = entry.idle_since;
      oldest = fd;
    }
  }
  return oldest;
}

void ConnectionTable::Shed(int fd) {
  Entry& entry = entries_.at(fd);
  entry.shed = true;
  --counted_;
  if (--per_address_[entry.address] == 0) per_address_.erase(entry.address);
}

ConnectionTable::Admission ConnectionTable::Admit(int fd, const std::string& address,
                                                  Clock::time_point now) {
  // A descriptor the table still holds was closed without a word; forget it.
  if (entries_.contains(fd)) Closed(fd);
  Admission admission;
  const auto from_address = per_address_.find(address);
  if (from_address != per_address_.end() && from_address->second >= limits_.max_per_address) {
    const int victim = OldestIdle(&address);
    if (victim < 0) return admission;
    Shed(victim);
    admission.shed.push_back(victim);
  }
  // A connection shed just above has already lowered the count: with 3 of 3 taken it is now 2, and
  // no second one has to go.
  if (counted_ >= limits_.max_connections) {
    const int victim = OldestIdle(nullptr);
    if (victim < 0) return admission;
    Shed(victim);
    admission.shed.push_back(victim);
  }
  entries_[fd] = {address, now};
  ++counted_;
  ++per_address_[address];
  admission.admitted = true;
  return admission;
}

void ConnectionTable::Busy(int fd) {
  if (const auto entry = entries_.find(fd); entry != entries_.end()) entry->second.busy = true;
}

void ConnectionTable::Idle(int fd, Clock::time_point now) {
  if (const auto entry = entries_.find(fd); entry != entries_.end()) {
    entry->second.busy = false;
    entry->second.idle_since = now;
  }
}

void ConnectionTable::Closed(int fd) {
  const auto entry = entries_.find(fd);
  if (entry == entries_.end()) return;
  // A shed entry has already left the counts; taking it off again would make them too low.
  if (!entry->second.shed) Shed(fd);
  entries_.erase(entry);
}

std::vector<int> ConnectionTable::Expired(Clock::time_point now) {
  std::vector<int> expired;
  for (const auto& [fd, entry] : entries_) {
    if (!entry.busy && !entry.shed && now - entry.idle_since >= limits_.head_deadline) {
      expired.push_back(fd);
    }
  }
  for (const int fd : expired) Shed(fd);
  return expired;
}

}  // namespace echoprobe::exporter
