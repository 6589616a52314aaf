#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "echo/resolve.h"
#include "exporter/moment.h"
#include "exporter/target_definition.h"

namespace echoprobe::exporter {

// How long the addresses of a name are used before it is looked up again.
inline constexpr std::chrono::seconds kDefaultResolvePeriod{60};
// How soon a lookup that failed is tried again, when the period is longer.
inline constexpr std::chrono::seconds kRetryAfterFailure{5};
// How many lookups run at once: a name server that does not answer holds up only its own.
inline constexpr std::size_t kLookupThreads = 4;

// The errors of a target without an address to probe, after "ENTRY: ".
inline constexpr std::string_view kNoIPv4Address = "no IPv4 address";
inline constexpr std::string_view kNoIPv6Address = "no IPv6 address";

// Every address of `name` (its A and AAAA records, or what the hosts file says), each once,
// in the order the C library's resolver gave them; blocks for as long as the lookup takes.
// The error reads as the probe's: "lookup NAME on SERVER: no such host".
Result<std::vector<Address>> LookUpAll(const std::string& name);

// The addresses of this node's interfaces, which a target "dns:NAME" leaves out.
std::vector<Address> OwnAddresses();

// Whether `a` and `b` are the same address, whatever zone either names.
bool SameAddress(const Address& a, const Address& b);

// The address of `addresses` that a target of `family` probes: for kIPv4 the first IPv4
// one, for kIPv6 the first IPv6 one, for kAny the probe's own rule for a host name, the
// first IPv4 address or else the first.
std::optional<Address> ChooseAddress(const std::vector<Address>& addresses, AddressFamily family);

// The addresses of `addresses` of `family`, less those of `own`, each once, in their order.
std::vector<Address> MeshAddresses(const std::vector<Address>& addresses, AddressFamily family,
                                   const std::vector<Address>& own);

// The name that `spec` asks to look up, or nothing for an address literal.
std::optional<std::string> NameOf(const TargetDefinition& spec);

// When each name of the targets is looked up, and what it was found to be: the supervisor
// asks for the names due, hands the answers back, and expands the targets with the addresses
// known. Computes only; the clock is passed in.
class NameTable {
 public:
  explicit NameTable(std::chrono::nanoseconds period = kDefaultResolvePeriod) : period_(period) {}

  // The names that `targets` need: a new one is due at once, one that stays keeps what it
  // was found to be and when it is due, and one no longer needed is forgotten.
  void Need(const std::vector<TargetDefinition>& targets, Moment now);

  // Every name due at once, as at SIGHUP.
  void AllDue(Moment now);

  // The names due at `now`, each marked as asked so that it is asked once until answered.
  std::vector<std::string> TakeDue(Moment now);

  // When the next name falls due; nothing while every name is being looked up, or none is
  // needed.
  std::optional<Moment> NextDue() const;

  // Takes the answer for `name`. A failed lookup keeps the addresses found before, if any,
  // and is tried again sooner. Whether the addresses known for the name changed.
  bool Answer(const std::string& name, const Result<std::vector<Address>>& answer, Moment now);

  // The addresses last found for `name`; the error of the last lookup when none was ever
  // found; nothing before the first answer (or for a name not needed).
  const Result<std::vector<Address>>* Find(const std::string& name) const;

 private:
  struct Name {
    std::optional<Result<std::vector<Address>>> found;
    Moment due{};
    bool asked = false;
  };

  std::chrono::nanoseconds period_;
  std::map<std::string, Name> names_;
};

// One session the targets stand for: a target with the address it probes. A target
// "dns:NAME" stands for one a record.
struct ResolvedTarget {
  TargetDefinition spec;
  Address address;
};

// A target that stands for no session yet: its name is still being looked up (no error), or
// it could not be resolved.
struct UnresolvedTarget {
  TargetDefinition spec;
  std::optional<Error> error;
};

// What the targets stand for with the addresses known.
struct Expansion {
  std::vector<ResolvedTarget> resolved;
  std::vector<UnresolvedTarget> unresolved;
};

// The sessions that `targets` stand for with the names of `names`: an address literal its
// own address, a host name the address ChooseAddress takes, "dns:NAME" each address of
// MeshAddresses (none at all is no error: the name may list only this node).
Expansion Expand(const std::vector<TargetDefinition>& targets, const NameTable& names,
                 const std::vector<Address>& own);

// One finished lookup.
struct LookupAnswer {
  std::string name;
  Result<std::vector<Address>> addresses;
};

// Looks names up on threads of its own, since the C library's lookup blocks; the answers wait
// behind a descriptor that an epoll loop watches.
class LookupThreads {
 public:
  using LookUpFunction = std::function<Result<std::vector<Address>>(const std::string& name)>;

  // Starts `threads` threads that look names up with `look_up`; they take no signals.
  static Result<std::unique_ptr<LookupThreads>> Start(LookUpFunction look_up = LookUpAll,
                                                      std::size_t threads = kLookupThreads);
  LookupThreads(const LookupThreads&) = delete;
  LookupThreads& operator=(const LookupThreads&) = delete;
  // Ends the threads; one still in a lookup is left to end by itself, answering no one.
  ~LookupThreads();

  // An eventfd, readable while answers wait.
  int fd() const;

  // Queues the lookups of `names`.
  void Ask(const std::vector<std::string>& names);

  // The answers that have come, oldest first; clears the descriptor's readiness.
  std::vector<LookupAnswer> TakeAnswers();

  struct Shared;

 private:
  explicit LookupThreads(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

// The sessions that the targets stand for as their names' lookups find them: the one object
// the supervisor needs for names. Its descriptor and its deadline go into the supervisor's
// epoll wait; after either, Update says whether the sessions changed.
class TargetResolver {
 public:
  using OwnFunction = std::function<std::vector<Address>()>;

  // Starts the lookup threads; `look_up` and `own` stand in for the system's in tests.
  static Result<std::unique_ptr<TargetResolver>> Start(
      std::chrono::nanoseconds period = kDefaultResolvePeriod,
      LookupThreads::LookUpFunction look_up = LookUpAll, OwnFunction own = OwnAddresses);

  // Readable while answers wait.
  int fd() const { return threads_->fd(); }

  // When Update must run at the latest: the next lookup due.
  std::optional<Moment> NextDeadline() const { return names_.NextDue(); }

  // The targets, at start and at each reload: the lookups of new names are asked at once.
  void SetTargets(const std::vector<TargetDefinition>& targets, Moment now);

  // Every name looked up again at once, as at SIGHUP.
  void ResolveAgain(Moment now);

  // Takes the answers that have come and asks the lookups due. Whether the sessions changed
  // since the last call (or since SetTargets).
  bool Update(Moment now);

  // The sessions the targets stand for now.
  Expansion Sessions() const { return Expand(targets_, names_, own_); }

 private:
  TargetResolver(std::chrono::nanoseconds period, std::unique_ptr<LookupThreads> threads,
                 OwnFunction own);
  void AskDue(Moment now);

  NameTable names_;
  std::unique_ptr<LookupThreads> threads_;
  OwnFunction own_function_;
  std::vector<Address> own_;
  std::vector<TargetDefinition> targets_;
  bool changed_ = false;
};

}  // namespace echoprobe::exporter
