/*
 * Turns the configured targets into addresses to probe and keeps them current without blocking the
 * caller. TargetResolver takes the due names from NameTable and queues them for LookupThreads,
 * whose threads run the blocking lookups and signal an eventfd. Update then feeds the answers back
 * into the table, asks for what is due next and tells whether anything changed, after which Expand
 * builds the sessions. Only the queue, the answers and the stop state are shared under a mutex;
 * the table and the resolver have no lock, so their calls must not overlap.
 */
#include "exporter/resolver.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/file_descriptor.h"
#include "base/system_error.h"
#include "exporter/targets.h"

namespace echoprobe::exporter {
namespace {

// The address of a socket address of the kernel or the resolver, zone and all.
std::optional<Address> FromSocketAddress(const sockaddr* address, socklen_t length) {
  char text[NI_MAXHOST] = {};
  // The numeric form asks no name server, and it carries the zone of a link-local IPv6 address as
  // a "%" suffix.
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return ParseLiteral(text);
}

// The text of an address without its zone.
std::string_view Bare(const Address& address) {
  const std::string_view text = address.text;
  // Without a "%" find gives npos, and substr then keeps the whole text. The view points into the
  // address, which must outlive it.
  return text.substr(0, text.find('%'));
}

bool HasAddress(const std::vector<Address>& list, const Address& address) {
  return std::ranges::any_of(list, [&](const Address& in) { return SameAddress(in, address); });
}

bool IsOfFamily(const Address& address, AddressFamily family) {
  switch (family) {
    case AddressFamily::kAny:
      return true;
    case AddressFamily::kIPv4:
      return address.family == Family::kIPv4;
    case AddressFamily::kIPv6:
      return address.family == Family::kIPv6;
  }
  return false;
}

bool SameList(const std::vector<Address>& a, const std::vector<Address>& b) {
  return std::ranges::equal(a, b,
                            [](const Address& x, const Address& y) { return x.text == y.text; });
}

// The addresses of `found` in an order that keeps those of `before` first, in their order:
// a name server that rotates its records moves no target from the address it probes.
std::vector<Address> KeepOrder(const std::vector<Address>& before,
                               const std::vector<Address>& found) {
  // With A, B before and C, B found, the result is B, C: A is dropped, B keeps its lead and C
  // follows.
  std::vector<Address> ordered;
  ordered.reserve(found.size());
  for (const Address& address : before) {
    if (HasAddress(found, address)) ordered.push_back(address);
  }
  for (const Address& address : found) {
    if (!HasAddress(ordered, address)) ordered.push_back(address);
  }
  return ordered;
}

std::string_view NoAddressError(AddressFamily family) {
  return family == AddressFamily::kIPv6 ? kNoIPv6Address : kNoIPv4Address;
}

}  // namespace

Result<std::vector<Address>> LookUpAll(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* found = nullptr;
  const int code = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  // Saved at once, because a resolver failure of the system kind leaves its reason in errno and
  // later calls may overwrite it.
  const int system_error = errno;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  std::vector<Address> addresses;
  for (const addrinfo* entry = found; code == 0 && entry != nullptr; entry = entry->ai_next) {
    auto address = FromSocketAddress(entry->ai_addr, entry->ai_addrlen);
    // The comparison ignores zones, so of two entries that differ in the zone alone the first
    // stays.
    if (address && !HasAddress(addresses, *address)) addresses.push_back(*std::move(address));
  }
  // A lookup that succeeds but yields no usable address is an error too, so a successful result is
  // never an empty list.
  if (code != 0 || addresses.empty()) {
    return std::unexpected(LookupFailure(name, code, system_error));
  }
  return addresses;
}

std::vector<Address> OwnAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  std::vector<Address> own;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // The list gives no lengths, so the length follows from the family.
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (auto address = FromSocketAddress(entry->ifa_addr, length)) own.push_back(*address);
  }
  return own;
}

bool SameAddress(const Address& a, const Address& b) {
  return a.family == b.family && Bare(a) == Bare(b);
}

std::optional<Address> ChooseAddress(const std::vector<Address>& addresses, AddressFamily family) {
  for (const Address& address : addresses) {
    // For kAny the first pass looks for IPv4 alone: a list of one IPv6 and then one IPv4 address
    // gives the IPv4 one. The IPv6 one is taken below when there is no other.
    if (IsOfFamily(address, family == AddressFamily::kAny ? AddressFamily::kIPv4 : family)) {
      return address;
    }
  }
  if (family == AddressFamily::kAny && !addresses.empty()) return addresses.front();
  return std::nullopt;
}

std::vector<Address> MeshAddresses(const std::vector<Address>& addresses, AddressFamily family,
                                   const std::vector<Address>& own) {
  std::vector<Address> mesh;
  for (const Address& address : addresses) {
    if (IsOfFamily(address, family) && !HasAddress(own, address) && !HasAddress(mesh, address)) {
      mesh.push_back(address);
    }
  }
  return mesh;
}

std::optional<std::string> NameOf(const TargetDefinition& spec) {
  std::string_view entry = spec.entry;
  // The prefix is tested first, so whatever follows it is treated as a name, even if it reads like
  // an address.
  if (entry.starts_with(kAllAddressesPrefix)) {
    entry.remove_prefix(kAllAddressesPrefix.size());
  } else if (IsAddressLiteral(entry)) {
    return std::nullopt;
  }
  return std::string(entry);
}

void NameTable::Need(const std::vector<TargetDefinition>& targets, Moment now) {
  // A set, so that targets sharing a name share one table entry and one lookup.
  std::set<std::string> needed;
  for (const TargetDefinition& spec : targets) {
    if (auto name = NameOf(spec)) needed.insert(*std::move(name));
  }
  std::erase_if(names_, [&](const auto& entry) { return !needed.contains(entry.first); });
  for (const std::string& name : needed) {
    if (!names_.contains(name)) names_[name].due = now;
  }
}

void NameTable::AllDue(Moment now) {
  for (auto& [name, state] : names_) state.due = now;
}

std::vector<std::string> NameTable::TakeDue(Moment now) {
  std::vector<std::string> due;
  for (auto& [name, state] : names_) {
    // A name with a lookup under way is passed over even when its time has come, so slow lookups
    // do not pile up in the queue.
    if (state.asked || state.due > now) continue;
    state.asked = true;
    due.push_back(name);
  }
  return due;
}

std::optional<Moment> NameTable::NextDue() const {
  std::optional<Moment> next;
  for (const auto& [name, state] : names_) {
    // A name already asked waits for its answer, not for a time; counting its past due time would
    // wake the caller with nothing to do.
    if (!state.asked && (!next || state.due < *next)) next = state.due;
  }
  return next;
}

bool NameTable::Answer(const std::string& name, const Result<std::vector<Address>>& answer,
                       Moment now) {
  const auto place = names_.find(name);
  // The name may have been dropped by Need while its lookup ran; such an answer is discarded.
  if (place == names_.end()) return false;
  Name& state = place->second;
  state.asked = false;
  const bool had_addresses = state.found && state.found->has_value();
  if (!answer) {
    // With a period of 60 s the retry comes after 5 s; with a period of 2 s it comes after 2 s.
    state.due = now + std::min<std::chrono::nanoseconds>(period_, kRetryAfterFailure);
    if (had_addresses) return false;
    // The first failure changes a pending name into one with an error. The same error again is no
    // change, so it causes no new expansion.
    const bool changed = !state.found || state.found->error() != answer.error();
    state.found = answer;
    return changed;
  }
  state.due = now + period_;
  if (!had_addresses) {
    state.found = answer;
    return true;
  }
  std::vector<Address> ordered = KeepOrder(**state.found, *answer);
  // Compared after reordering: with A, B known, an answer of B, A becomes A, B again and counts as
  // no change.
  if (SameList(ordered, **state.found)) return false;
  state.found = std::move(ordered);
  return true;
}

// The pointer leads into the table, so it must not be kept across Need, which may erase the entry.
const Result<std::vector<Address>>* NameTable::Find(const std::string& name) const {
  const auto place = names_.find(name);
  if (place == names_.end()) return nullptr;
  const auto& found = place->second.found;
  return found.has_value() ? &found.value() : nullptr;
}

Expansion Expand(const std::vector<TargetDefinition>& targets, const NameTable& names,
                 const std::vector<Address>& own) {
  Expansion expansion;
  for (const TargetDefinition& spec : targets) {
    const auto name = NameOf(spec);
    if (!name) {
      if (auto address = ParseLiteral(spec.entry)) {
        expansion.resolved.push_back({spec, *std::move(address)});
      } else {
        expansion.unresolved.push_back({spec, Error("no interface of the address's zone")});
      }
      continue;
    }
    const Result<std::vector<Address>>* found = names.Find(*name);
    if (found == nullptr) {
      expansion.unresolved.push_back({spec, std::nullopt});
    } else if (!*found) {
      expansion.unresolved.push_back({spec, found->error()});
    } else if (spec.entry.starts_with(kAllAddressesPrefix)) {
      // When nothing is left after the node's own addresses are taken out, the target appears in
      // neither list.
      for (Address& address : MeshAddresses(**found, spec.family, own)) {
        expansion.resolved.push_back({spec, std::move(address)});
      }
    } else if (auto address = ChooseAddress(**found, spec.family)) {
      expansion.resolved.push_back({spec, *std::move(address)});
    } else {
      expansion.unresolved.push_back({spec, Error(std::string(NoAddressError(spec.family)))});
    }
  }
  return expansion;
}

// What the owner and the threads share; a thread still in a lookup when the owner goes keeps
// it alive until it ends.
struct LookupThreads::Shared {
  // Set before the threads start and called without the mutex, possibly by several threads at
  // once, so it must bear concurrent calls.
  LookUpFunction look_up;
  FileDescriptor ready;  // eventfd
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
  std::vector<LookupAnswer> answers;
  // Threads now inside look_up; the destructor reads it to choose between joining and detaching.
  std::size_t busy = 0;
  bool stopping = false;
  std::vector<std::thread> threads;  // touched by the owner alone
};

namespace {

void LookUpQueued(const std::shared_ptr<LookupThreads::Shared>& shared) {
  // Signals go to the supervisor's descriptor, never to a thread of these.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    // Tested before the queue is touched, so names still queued at a stop are never looked up.
    if (shared->stopping) return;
    const std::string name = std::move(shared->queue.front());
    shared->queue.pop_front();
    ++shared->busy;
    // Released for the blocking call, so that Ask, TakeAnswers and the other threads can go on
    // meanwhile.
    lock.unlock();
    Result<std::vector<Address>> addresses = shared->look_up(name);
    lock.lock();
    --shared->busy;
    if (shared->stopping) return;
    shared->answers.push_back({name, std::move(addresses)});
    const std::uint64_t one = 1;
    (void)!write(shared->ready.get(), &one, sizeof one);
  }
}

}  // namespace

Result<std::unique_ptr<LookupThreads>> LookupThreads::Start(LookUpFunction look_up,
                                                            std::size_t threads) {
  auto shared = std::make_shared<Shared>();
  shared->look_up = std::move(look_up);
  shared->ready = FileDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (shared->ready.get() < 0) return std::unexpected(SystemCallError("eventfd", errno));
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      // Each thread gets its own shared_ptr, which keeps the state alive after a detach.
      shared->threads.emplace_back(LookUpQueued, shared);
    } catch (const std::system_error& failure) {
      LookupThreads partial(shared);  // ends those started
      return std::unexpected(SystemCallError("starting a lookup thread", failure.code().value()));
    }
  }
  return std::unique_ptr<LookupThreads>(new LookupThreads(std::move(shared)));
}

LookupThreads::~LookupThreads() {
  bool in_lookup = false;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    // Read in the same locked section that sets stopping: if no thread is busy now, none can begin
    // a lookup later, and the joins below are short. If one is busy, all are detached, since the
    // count does not tell which. Either way no std::thread is left joinable, which would end the
    // program on its destruction.
    in_lookup = shared_->busy > 0;
  }
  shared_->wake.notify_all();
  // A lookup cannot be cut short: its thread ends when it returns, holding the shared state.
  for (std::thread& thread : shared_->threads) {
    if (in_lookup) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

int LookupThreads::fd() const { return shared_->ready.get(); }

void LookupThreads::Ask(const std::vector<std::string>& names) {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->queue.insert(shared_->queue.end(), names.begin(), names.end());
  }
  // Wakes all threads, as several names may have been queued at once; those that find the queue
  // empty wait again.
  shared_->wake.notify_all();
}

std::vector<LookupAnswer> LookupThreads::TakeAnswers() {
  std::vector<LookupAnswer> answers;
  // Under the lock that the threads write under: the descriptor is readable exactly while
  // answers wait.
  const std::lock_guard lock(shared_->mutex);
  // One read takes the whole counter back to zero, however many answers were signalled. The
  // descriptor is non-blocking, so a call with no answers returns at once.
  std::uint64_t count = 0;
  (void)!read(shared_->ready.get(), &count, sizeof count);
  answers.swap(shared_->answers);
  return answers;
}

Result<std::unique_ptr<TargetResolver>> TargetResolver::Start(std::chrono::nanoseconds period,
                                                              LookupThreads::LookUpFunction look_up,
                                                              OwnFunction own) {
  auto threads = LookupThreads::Start(std::move(look_up));
  if (!threads) return std::unexpected(threads.error());
  return std::unique_ptr<TargetResolver>(
      new TargetResolver(period, *std::move(threads), std::move(own)));
}

// own_ is filled by calling own_function_, so own_function_ must stay declared before it in the
// class.
TargetResolver::TargetResolver(std::chrono::nanoseconds period,
                               std::unique_ptr<LookupThreads> threads, OwnFunction own)
    : names_(period),
      threads_(std::move(threads)),
      own_function_(std::move(own)),
      own_(own_function_()) {}

void TargetResolver::SetTargets(const std::vector<TargetDefinition>& targets, Moment now) {
  targets_ = targets;
  names_.Need(targets_, now);
  // Makes the next Update report a change even if no answer has come, as literals and names
  // already known need no lookup.
  changed_ = true;
  AskDue(now);
}

void TargetResolver::ResolveAgain(Moment now) {
  names_.AllDue(now);
  AskDue(now);
}

bool TargetResolver::Update(Moment now) {
  const std::vector<LookupAnswer> answers = threads_->TakeAnswers();
  for (const LookupAnswer& answer : answers) {
    if (names_.Answer(answer.name, answer.addresses, now)) changed_ = true;
  }
  if (!answers.empty()) {
    // The node's own addresses may have changed too, and are read as seldom as names.
    std::vector<Address> own = own_function_();
    // The comparison heeds order, so the same addresses listed differently count as a change.
    if (!SameList(own, own_)) {
      own_ = std::move(own);
      changed_ = true;
    }
  }
  AskDue(now);
  // Clears the flag as it is read, so each change is reported once.
  return std::exchange(changed_, false);
}

void TargetResolver::AskDue(Moment now) {
  // TakeDue marks these names as asked, and the mark goes only with an answer or with the entry.
  // They must therefore reach the threads, or they would not be looked up again.
  const std::vector<std::string> due = names_.TakeDue(now);
  if (!due.empty()) threads_->Ask(due);
}

}  // namespace echoprobe::exporter
