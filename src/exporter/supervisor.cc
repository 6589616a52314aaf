/*
 * Keeps a separate prober process running and turns the records it sends into metrics, from one
 * epoll loop in Run. Resolved targets become entries in targets_, which Enroll turns into add
 * commands queued in outgoing_; Flush sends these over a socket pair, and records come back on it
 * through ReadRecords and TakeRecord. The prober's start and end are learned from the keeper's
 * reports, and life_ holds the phase that decides on restarting, stopping and leaving the loop.
 * The channel, its epoll registration and outgoing_ change together, so code that closes the
 * channel must also clear channel_watched_.
 */
#include "exporter/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "base/system_error.h"
#include "echo/echo_socket.h"
#include "exporter/log.h"
#include "exporter/targets.h"

namespace echoprobe::exporter {
namespace {

// Datagrams read from the prober at one wake-up before the other descriptors are seen to.
constexpr int kMostDatagramsPerWake = 64;
// What each descriptor of the epoll set stands for.
enum class Source : std::uint64_t { kSignals = 1, kKeeper = 2, kChannel = 3, kResolver = 4 };

// The steady clock keeps deadlines and back-offs unmoved when the wall clock is set.
Moment Now() { return std::chrono::steady_clock::now().time_since_epoch(); }

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "with status 2" or "by signal 9" for a wait status.
std::string EndText(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "by signal " + std::to_string(WTERMSIG(wait_status));
  return "with status " + std::to_string(WEXITSTATUS(wait_status));
}

// The event carries the Source, not the descriptor, and Run picks the handler by it. `operation`
// is EPOLL_CTL_ADD for a new descriptor or EPOLL_CTL_MOD to change the events of one already in
// the set.
Result<> Watch(int epoll_fd, int fd, Source source, std::uint32_t events, int operation) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = static_cast<std::uint64_t>(source);
  if (epoll_ctl(epoll_fd, operation, fd, &event) != 0)
    return std::unexpected(SystemCallError("epoll_ctl", errno));
  return {};
}

// What keeps a target's session across a reload: everything the user wrote for it but where,
// and the address in use.
std::string KeyOf(const TargetDefinition& spec, const std::string& address) {
  // With an empty address this gives the key of the target wherever it is, under which Retire and
  // AddTarget hand figures on. A changed interval, payload size, source, family or label gives
  // another key, so a reload ends the old session and begins a new one.
  std::string key = spec.entry;
  for (const std::string& part :
       {address, std::to_string(spec.interval.count()), std::to_string(spec.payload_size),
        spec.source, std::to_string(static_cast<int>(spec.family))}) {
    key += '\n';
    key += part;
  }
  for (const auto& [name, value] : spec.labels) {
    key += '\n';
    key += name;
    key += '=';
    key += value;
  }
  return key;
}

std::map<std::string, std::string> LabelsOf(const TargetDefinition& spec,
                                            const std::string& address) {
  std::map<std::string, std::string> labels = spec.labels;
  // Set after the user's labels, so these two win over a user label of the same name.
  labels["target"] = spec.entry;
  labels["ip"] = address;
  return labels;
}

// The bytes of `address` (the IPv4 address in the first four) into `bytes`.
void CopyAddress(const Address& address, std::uint8_t (&bytes)[16]) {
  // For IPv4 four bytes are written and the other twelve keep what the caller had there.
  if (address.family == Family::kIPv4) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address.socket_address);
    std::memcpy(bytes, &ipv4.sin_addr, sizeof ipv4.sin_addr);
  } else {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address.socket_address);
    std::memcpy(bytes, &ipv6.sin6_addr, sizeof ipv6.sin6_addr);
  }
}

// The source address a target's group names, checked against the target's address: nothing
// for none, an error for an address of the other family.
Result<std::optional<Address>> SourceOf(const TargetDefinition& spec, const Address& address) {
  // Asked twice for a target: AddTarget reports the error, and Enroll uses the same check to keep
  // such a target from the prober.
  if (spec.source.empty()) return std::nullopt;
  auto source = ParseLiteral(spec.source);
  if (!source || source->family != address.family)
    return Fail("source " + spec.source + " is not an address of the family of " + address.text);
  return source;
}

Command AddCommand(std::uint32_t id, const TargetDefinition& spec, const Address& address,
                   const std::optional<Address>& source) {
  Command command;
  command.kind = CommandKind::kAdd;
  command.target = id;
  command.interval = spec.interval.count();
  command.payload_size = static_cast<std::uint32_t>(spec.payload_size);
  command.family = address.family == Family::kIPv4 ? 4 : 6;
  CopyAddress(address, command.address);
  // A link-local IPv6 address does not say which interface it is on; the scope does.
  if (address.family == Family::kIPv6)
    command.scope_id = reinterpret_cast<const sockaddr_in6&>(address.socket_address).sin6_scope_id;
  if (source) {
    command.has_source = 1;
    CopyAddress(*source, command.source);
  }
  return command;
}

}  // namespace

Supervisor::Supervisor(const Keeper& keeper, TargetResolver& resolver, Metrics& metrics,
                       TargetLoader reload)
    : keeper_(keeper),
      resolver_(resolver),
      metrics_(metrics),
      reload_(std::move(reload)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

Supervisor::~Supervisor() {
  // Reached with a prober still running when Run gave up on an error. The test for a positive pid
  // matters here and wherever kill is called: kill with pid 0 would signal this process's whole
  // group.
  if (life_.pid() > 0) kill(life_.pid(), SIGKILL);
}

Result<> Supervisor::Run(const std::vector<TargetDefinition>& targets, int signal_fd) {
  if (epoll_.get() < 0) return std::unexpected(SystemCallError("epoll_create1", errno));
  if (auto watched = Watch(epoll_.get(), signal_fd, Source::kSignals, EPOLLIN, EPOLL_CTL_ADD);
      !watched)
    return watched;
  if (auto watched =
          Watch(epoll_.get(), keeper_.control(), Source::kKeeper, EPOLLIN, EPOLL_CTL_ADD);
      !watched)
    return watched;
  if (auto watched = Watch(epoll_.get(), resolver_.fd(), Source::kResolver, EPOLLIN, EPOLL_CTL_ADD);
      !watched)
    return watched;
  const Moment start = Now();
  // No channel exists yet, so this makes the targets without enrolling them; StartProber then
  // enrolls them all.
  SetTargets(targets, start);
  StartProber(start);
  std::array<epoll_event, 8> events{};
  while (life_.phase() != Phase::kStopped) {
    int timeout = -1;
    std::optional<Moment> deadline = life_.NextDeadline();
    // While stopping, a due lookup is no reason to wake up; the deadline of life_ alone sets the
    // wait.
    if (const auto lookup = resolver_.NextDeadline(); lookup && life_.phase() != Phase::kStopping)
      deadline = std::min(deadline.value_or(*lookup), *lookup);
    if (deadline) {
      // Rounded up, since a wait cut short would wake before the deadline and spin until it came:
      // 2.4 ms left waits 3 ms. A deadline already past waits 0, and no deadline leaves -1, which
      // waits for an event.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int ready = epoll_wait(epoll_.get(), events.data(), events.size(), timeout);
    // An interrupted wait leaves `ready` at -1, so the event loop below is skipped and the
    // deadlines are still looked at.
    if (ready < 0 && errno != EINTR) return std::unexpected(SystemCallError("epoll_wait", errno));
    const Moment now = Now();
    bool names_answered = false;
    for (int i = 0; i < ready; ++i) {
      switch (static_cast<Source>(events[i].data.u64)) {
        case Source::kSignals:
          HandleSignals(signal_fd, now);
          break;
        case Source::kKeeper:
          ReadReports(now);
          break;
        case Source::kChannel:
          // An earlier event of the same batch may have closed the channel; Flush and ReadRecords
          // both check for that.
          if (events[i].events & EPOLLOUT) Flush();
          if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadRecords(now);
          break;
        case Source::kResolver:
          names_answered = true;
          break;
      }
    }
    // The answers that came, and the lookups that fell due.
    const auto lookup_due = resolver_.NextDeadline();
    // Done once after the batch, however the wake-up came about, and the sessions are compared
    // again only if Update returns true.
    if ((names_answered || (lookup_due && now >= *lookup_due)) && resolver_.Update(now))
      ApplySessions(now);
    if (life_.RestartDue(now)) {
      metrics_.CountRestart();
      StartProber(now);
    }
    // The prober outlived its grace, so its end is recorded here without waiting for the keeper's
    // report.
    if (life_.GraceOver(now)) {
      Log("the prober did not end within " + std::to_string(kStopGrace.count()) +
              " s of being asked to: killed",
          now);
      if (life_.pid() > 0) kill(life_.pid(), SIGKILL);
      life_.Ended(now);
    }
  }
  if (keeper_lost_) return Fail("the keeper of the prober ended; the prober was stopped");
  return {};
}

void Supervisor::SetTargets(const std::vector<TargetDefinition>& specs, Moment now) {
  resolver_.SetTargets(specs, now);
  // The result is passed over because the list itself may have changed even when no address did.
  resolver_.Update(now);
  ApplySessions(now);
}

// Brings targets_ in line with the resolver by comparing keys: a session with a known key is left
// untouched, one no longer wanted is retired, and a new one is added. A name that failed to
// resolve gets an entry without an address, to show its error; one with neither address nor error
// gets none yet.
void Supervisor::ApplySessions(Moment now) {
  const Expansion sessions = resolver_.Sessions();
  std::set<std::string> wanted;
  for (const ResolvedTarget& session : sessions.resolved)
    wanted.insert(KeyOf(session.spec, session.address.text));
  for (const UnresolvedTarget& target : sessions.unresolved) {
    if (target.error) wanted.insert(KeyOf(target.spec, ""));
  }
  // Collected first, because Retire erases from targets_ and would pull the entry from under this
  // loop.
  std::vector<std::uint32_t> gone;
  for (const auto& [id, target] : targets_) {
    if (!wanted.contains(target->key)) gone.push_back(id);
  }
  // First what went, so that a target at a new address finds its figures.
  for (const std::uint32_t id : gone) Retire(id, now);
  // Before the adding, so a target that returns after 11 minutes starts from zero, while one
  // retired just above is still found.
  std::erase_if(retired_,
                [now](const auto& entry) { return now - entry.second.at > kRetiredFiguresKept; });
  for (const ResolvedTarget& session : sessions.resolved) {
    std::string key = KeyOf(session.spec, session.address.text);
    // AddTarget records the key at once, so a session listed twice is added once.
    if (!by_key_.contains(key))
      AddTarget(session.spec, session.address, std::nullopt, std::move(key), now);
  }
  for (const UnresolvedTarget& target : sessions.unresolved) {
    std::string key = KeyOf(target.spec, "");
    if (target.error && !by_key_.contains(key))
      AddTarget(target.spec, std::nullopt, target.error, std::move(key), now);
  }
  // Removals were queued before additions, and go out in that order.
  Flush();
}

void Supervisor::Retire(std::uint32_t id, Moment now) {
  Target& target = *targets_.at(id);
  if (target.address) {
    Command remove;
    remove.kind = CommandKind::kRemove;
    remove.target = id;
    outgoing_.push_back(remove);
  }
  // Carries the session's own key even when stored under the address-free one, so AddTarget can
  // clear both entries.
  const Retired retired{target.metrics->Save(), now, target.key};
  retired_[target.key] = retired;
  // A target that moves to another address is the same target: its figures go on. Not so the
  // sessions of "dns:NAME", one an address.
  if (!target.spec.entry.starts_with(kAllAddressesPrefix))
    retired_[KeyOf(target.spec, "")] = retired;
  // `target` refers into targets_, so its key is used here before the entry is destroyed on the
  // next line.
  by_key_.erase(target.key);
  targets_.erase(id);
}

void Supervisor::AddTarget(const TargetDefinition& spec, std::optional<Address> address,
                           const std::optional<Error>& error, std::string key, Moment now) {
  auto target = std::make_unique<Target>();
  // A removed target's number is not given again, so a late record cannot be counted for another
  // target. TakeRecord also takes any number from next_id_ up as made up.
  target->id = next_id_++;
  target->spec = spec;
  target->key = std::move(key);
  target->metrics =
      std::make_unique<Metrics::Target>(metrics_, LabelsOf(spec, address ? address->text : ""));
  target->metrics->SetUp(false);
  // The figures of the same session before, or of the same target at its last address.
  std::vector<std::string> earlier = {target->key};
  // The exact session is tried first. If a target moves from address A to address B, the key with
  // B is usually unknown and the address-free key finds the figures saved under A.
  if (!spec.entry.starts_with(kAllAddressesPrefix)) earlier.push_back(KeyOf(spec, ""));
  for (const std::string& before : earlier) {
    const auto found = retired_.find(before);
    if (found == retired_.end()) continue;
    target->metrics->Restore(found->second.totals);
    // Taken on once: gone under both its keys.
    const std::string session_key = found->second.key;
    retired_.erase(KeyOf(spec, ""));
    retired_.erase(session_key);
    break;
  }
  std::optional<Error> problem = error;
  if (address) {
    // A target with an unusable source keeps its entry, down and with the error counted, but
    // Enroll will pass it over.
    if (auto source = SourceOf(spec, *address); !source) problem = source.error();
  }
  target->address = std::move(address);
  if (problem) {
    Log(spec.entry + ": " + problem->text(), now);
    target->metrics->CountError(problem->text());
  }
  // The reference outlives the move below: the map takes over the pointer, and the object stays
  // where it is.
  Target& added = *target;
  by_key_[added.key] = added.id;
  targets_.emplace(added.id, std::move(target));
  // Without a prober there is nothing to tell; StartProber enrolls every target when the next one
  // starts.
  if (channel_.get() >= 0) Enroll(added, now);
}

// Queues the command without sending it; the caller flushes. The target shows as up from here on,
// before the prober has answered, and a kSocketMissing record or the end of the prober takes that
// back.
void Supervisor::Enroll(Target& target, Moment now) {
  if (!target.address) return;
  auto source = SourceOf(target.spec, *target.address);
  if (!source) return;
  outgoing_.push_back(AddCommand(target.id, target.spec, *target.address, *source));
  target.tally.StartSession(now, target.spec.interval);
  target.metrics->SetUp(true);
}

void Supervisor::StartProber(Moment now) {
  life_.Starting(now);
  int ends[2] = {-1, -1};
  // SOCK_SEQPACKET keeps each send a datagram of its own and makes the other end's close readable
  // as 0 bytes; Flush and ReadRecords rely on both.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    Log("starting the prober: socketpair: " + SystemErrorText(errno), now);
    life_.Ended(now);
    return;
  }
  FileDescriptor ours(ends[0]);
  const FileDescriptor theirs(ends[1]);
  // Success means that the keeper was asked. The pid, or a failed fork, comes later as a report to
  // ReadReports.
  if (auto asked = keeper_.StartProber(theirs); !asked) {
    Log("starting the prober: " + asked.error().text(), now);
    life_.Ended(now);
    return;
  }
  fcntl(ours.get(), F_SETFL, O_NONBLOCK);
  // Room for a burst of records while this thread is busy elsewhere.
  const int buffer = 4 << 20;
  // 4 MiB each way. The results are not looked at: the kernel may grant less, and the channel
  // works with smaller buffers.
  setsockopt(ours.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  channel_ = std::move(ours);
  // Leftovers were meant for an earlier prober. Every target is enrolled anew below, so keeping
  // them would send some additions twice.
  outgoing_.clear();
  for (auto& [id, target] : targets_) Enroll(*target, now);
  WatchChannel();
  Flush();
}

void Supervisor::WatchChannel() {
  if (channel_.get() < 0) return;
  // Writability is asked for only while commands wait; an idle socket is nearly always writable
  // and would wake the loop without end.
  const std::uint32_t events =
      EPOLLIN | (outgoing_.empty() ? 0U : static_cast<std::uint32_t>(EPOLLOUT));
  // The first call for a channel adds it and later ones modify it, which is why channel_watched_
  // must fall back to false whenever the channel is closed.
  const int operation = channel_watched_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (auto watched = Watch(epoll_.get(), channel_.get(), Source::kChannel, events, operation);
      !watched) {
    LogError("watching the prober's channel: " + watched.error().text());
    return;
  }
  channel_watched_ = true;
}

// Sends what is queued in datagrams of at most kMostCommandsPerDatagram: were that 100, then 250
// commands would go as 100, 100 and 50. Without a channel the queue is dropped, since StartProber
// builds it again from targets_.
void Supervisor::Flush() {
  if (channel_.get() < 0) {
    outgoing_.clear();
    return;
  }
  std::size_t done = 0;
  while (done < outgoing_.size()) {
    const std::size_t count = std::min(outgoing_.size() - done, kMostCommandsPerDatagram);
    // A datagram goes whole or not at all, so a result that is not negative means all `count`
    // commands went. MSG_NOSIGNAL turns a vanished prober into an error instead of a SIGPIPE.
    const ssize_t wrote = send(channel_.get(), outgoing_.data() + done, count * sizeof(Command),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      break;  // full, or the prober has gone: its end is reported by the keeper
    }
    done += count;
  }
  // What did not fit stays in order, and WatchChannel then asks for EPOLLOUT, which brings Run
  // back to Flush.
  outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(done));
  WatchChannel();
}

// Also called after Stop, which has closed the channel already, hence the check. The targets stay
// in targets_ with their figures, ready for the next StartProber.
void Supervisor::EndLife(Moment now) {
  if (channel_.get() >= 0) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, channel_.get(), nullptr);
    channel_ = FileDescriptor();
    channel_watched_ = false;
  }
  outgoing_.clear();
  for (auto& [id, target] : targets_) target->metrics->SetUp(false);
  life_.Ended(now);
}

void Supervisor::ReadReports(Moment now) {
  for (;;) {
    auto report = keeper_.ReadReport();
    if (!report) {
      // HandleSignals may have noticed the keeper's end first and logged it, so it is not told
      // twice.
      if (!keeper_lost_) Log(report.error().text() + ": stopping", now);
      keeper_lost_ = true;
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, keeper_.control(), nullptr);
      if (life_.pid() > 0) kill(life_.pid(), SIGKILL);
      // Stop comes before EndLife so that life_ takes this end as part of stopping, not as one to
      // restart after.
      Stop(now);
      EndLife(now);
      return;
    }
    const std::optional<KeeperReport> next = *report;
    // An empty report means that none is waiting now.
    if (!next) return;
    const KeeperReport got = *next;
    switch (got.kind) {
      case KeeperReport::Kind::kStarted:
        life_.Started(got.pid);
        break;
      case KeeperReport::Kind::kStartFailed:
        Log("starting the prober: fork: " + SystemErrorText(got.status), now);
        EndLife(now);
        break;
      case KeeperReport::Kind::kEnded:
        // An end reported for a pid other than the current prober's must not close the present
        // channel.
        if (got.pid != life_.pid()) break;
        if (life_.phase() != Phase::kStopping) LogWarn("the prober ended " + EndText(got.status));
        EndLife(now);
        if (life_.phase() == Phase::kWaitingToRestart) {
          // Named in full because the member Log hides the free function, and would put the line
          // through the limiter. The seconds are rounded up: 1.2 s left reads as 2 s.
          echoprobe::exporter::Log(
              "starting the prober again in " +
              std::to_string(
                  std::chrono::ceil<std::chrono::seconds>(life_.restart_at() - now).count()) +
              " s");
        }
        break;
    }
  }
}

void Supervisor::ReadRecords(Moment now) {
  std::array<Record, kMostRecordsPerDatagram> records{};
  const double wall_seconds = WallSeconds();
  // Stopping at the limit loses nothing: epoll reports the channel again while datagrams remain,
  // after the signals and the keeper have had their turn.
  for (int datagram = 0; datagram < kMostDatagramsPerWake && channel_.get() >= 0; ++datagram) {
    const ssize_t got = recv(channel_.get(), records.data(), sizeof records, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      // The prober has gone; the keeper reports its end. Nothing more is read from it.
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, channel_.get(), nullptr);
      channel_ = FileDescriptor();
      channel_watched_ = false;
      return;
    }
    // The odd length is reported, yet the whole records in it are still taken. If a record had 24
    // bytes, a datagram of 60 would give two, and the last 12 bytes would be ignored.
    if (static_cast<std::size_t>(got) % sizeof(Record) != 0)
      Refuse(nullptr, "a datagram of " + std::to_string(got) + " bytes", now);
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(Record); ++i)
      TakeRecord(records[i], now, wall_seconds);
  }
}

void Supervisor::TakeRecord(const Record& record, Moment now, double wall_seconds) {
  // A failed read belongs to no single target, so it is counted for the exporter as a whole and
  // does not pass through a tally.
  if (record.target == kAllTargets && record.kind == RecordKind::kReceiveFailed) {
    const std::string text = "prober: read: recvmmsg: " + SystemErrorText(record.code);
    metrics_.CountError(text);
    Log(text, now);
    return;
  }
  const auto found = targets_.find(record.target);
  if (found == targets_.end()) {
    // A target removed a moment ago may still have records on the way; a number never given
    // is the prober's invention.
    if (record.target >= next_id_) Refuse(nullptr, "a record for no target", now);
    return;
  }
  Target& target = *found->second;
  // The tally judges each record before the metrics see it, so a refused one shows up there as an
  // error and not as a request or reply.
  if (target.tally.Take(record, now) == Verdict::kRefused) {
    Refuse(&target,
           "a record of kind " + std::to_string(static_cast<int>(record.kind)) +
               " that the session cannot have written",
           now);
    return;
  }
  const Family family = target.address ? target.address->family : Family::kIPv4;
  switch (record.kind) {
    case RecordKind::kSent:
      target.metrics->CountRequest();
      break;
    case RecordKind::kSendFailed: {
      // The failed attempt counts as a request too, so it shows as one without a reply.
      target.metrics->CountRequest();
      const Error error = SocketError("write", family, target.address->text, "sendto", record.code);
      target.metrics->CountError(error.text());
      Log(target.spec.entry + ": " + error.text(), now);
      break;
    }
    case RecordKind::kReply:
      target.metrics->CountReply(record.value, (record.flags & kLateFlag) != 0, wall_seconds);
      break;
    case RecordKind::kDuplicate:
      target.metrics->CountDuplicate();
      break;
    case RecordKind::kSocketMissing: {
      const Error error = SocketError("listen", family, "", "socket", record.code);
      // Stays down until the target is next enrolled, as Enroll is the one place that sets it up.
      target.metrics->SetUp(false);
      target.metrics->CountError(error.text());
      Log(target.spec.entry + ": " + error.text(), now);
      break;
    }
    case RecordKind::kReceiveFailed:
      // This kind is valid for kAllTargets, handled at the top, and not for one target's number.
      Refuse(&target, "a read failure of one target", now);
      break;
  }
}

// The error is counted each time, while the log line may be held back by the limiter. Without a
// target it goes to the exporter's own errors.
void Supervisor::Refuse(Target* target, const std::string& why, Moment now) {
  const std::string text = "refused from the prober: " + why;
  if (target != nullptr) {
    target->metrics->CountError(text);
    Log(target->spec.entry + ": " + text, now);
  } else {
    metrics_.CountError(text);
    Log(text, now);
  }
}

void Supervisor::HandleSignals(int signal_fd, Moment now) {
  signalfd_siginfo info{};
  // Reads until no signal is left, so signal_fd must be non-blocking, or the read after the last
  // one would hold up the whole loop.
  while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    switch (info.ssi_signo) {
      case SIGCHLD: {
        int status = 0;
        // WNOHANG gives 0 while the keeper lives, so a SIGCHLD for another reason changes nothing.
        // The prober's own end is learned from the keeper's reports.
        if (waitpid(keeper_.pid(), &status, WNOHANG) == keeper_.pid()) {
          LogError("the keeper of the prober ended " + EndText(status) + ": stopping");
          keeper_lost_ = true;
          if (life_.pid() > 0) kill(life_.pid(), SIGKILL);
          Stop(now);
          EndLife(now);
        }
        break;
      }
      case SIGHUP:
        // A list read while stopping would only be thrown away.
        if (life_.phase() != Phase::kStopping && life_.phase() != Phase::kStopped) Reload(now);
        break;
      default:
        Stop(now);
        break;
    }
  }
}

void Supervisor::Reload(Moment now) {
  auto specs = reload_();
  // Left before anything is touched, so a list that cannot be read costs no session. An empty list
  // is a valid one and retires them all.
  if (!specs) {
    LogError("SIGHUP: " + specs.error().text() + "; the targets stay as they are");
    return;
  }
  if (specs->empty()) LogWarn("SIGHUP: no targets: serving none until the file lists some");
  // Both counts are of entries in targets_, so a "dns:" name with three addresses counts as three.
  const std::size_t before = targets_.size();
  SetTargets(*specs, now);
  // Addresses changed by these lookups are applied later from Run, so the count logged below does
  // not have them yet.
  resolver_.ResolveAgain(now);
  echoprobe::exporter::Log("SIGHUP: " + std::to_string(targets_.size()) + " targets, " +
                           std::to_string(before) + " before");
}

// Asks for the end without waiting for it: the loop runs on until the keeper reports it or the
// grace runs out. A second stop signal finds the channel closed already. Records still unread in
// the channel are given up.
void Supervisor::Stop(Moment now) {
  life_.Stop(now);
  // The prober ends when its channel closes.
  if (channel_.get() >= 0) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, channel_.get(), nullptr);
    channel_ = FileDescriptor();
    channel_watched_ = false;
  }
  outgoing_.clear();
}

void Supervisor::Log(const std::string& line, Moment now) {
  const LogDecision decision = log_limiter_.Take(now);
  // The note on what was left out comes first, since those lines are older than this one.
  if (decision.held_back > 0)
    LogWarn(std::to_string(decision.held_back) + " more lines like these were left out");
  if (decision.write) LogWarn(line);
}

}  // namespace echoprobe::exporter
