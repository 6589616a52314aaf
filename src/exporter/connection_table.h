#pragma once

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace echoprobe::exporter {

// The HTTP side's book of open connections, which decides who may stay. A connection is idle
// while it waits for a request head (after its accept, or after its last response) and busy
// from its head to the end of its response. No client holds the server up with idle sockets:
// an idle connection is shed once it has waited `head_deadline`, and when a new one would
// pass either cap, the idle connection that has waited longest makes room for it. Only when
// every connection is busy is the new one refused. Not thread-safe: the server's loop owns it.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int max_connections = 0;
    int max_per_address = 0;
    Clock::duration head_deadline{};
  };

  explicit ConnectionTable(Limits limits) : limits_(limits) {}

  // What to do with a new connection: take it or not, and the descriptors to shed first.
  struct Admission {
    bool admitted = false;
    std::vector<int> shed;
  };
  // The connection on `fd` from `address` (the client's address bytes), accepted at `now`.
  Admission Admit(int fd, const std::string& address, Clock::time_point now);

  // The connection on `fd` has a request head and works on its answer.
  void Busy(int fd);
  // The connection on `fd` has sent its answer and waits for the next head from `now` on.
  void Idle(int fd, Clock::time_point now);
  // The connection on `fd` is gone (its descriptor is closed after this).
  void Closed(int fd);

  // The idle connections whose head deadline had passed at `now`, now counted as shed.
  std::vector<int> Expired(Clock::time_point now);

  // The connections that count against the caps (not those shed and still closing).
  int size() const { return counted_; }

 private:
  struct Entry {
    std::string address;
    Clock::time_point idle_since;
    bool busy = false;
    bool shed = false;
  };

  // The longest idle of the connections counted, from `address` or (empty) any; -1 if none.
  int OldestIdle(const std::string* address) const;
  void Shed(int fd);

  Limits limits_;
  std::unordered_map<int, Entry> entries_;
  std::map<std::string, int> per_address_;
  int counted_ = 0;
};

}  // namespace echoprobe::exporter
