/*
 * Keeps one probe process running for each target and feeds its output into the metrics, all on
 * one thread around epoll. Run waits for signals, a one-second timer and the probes' pipes. Bytes
 * go from Read through a line buffer to HandleLine, which updates the target's counts and metrics.
 * A probe's end arrives in three parts, its exit through Reap and the closing of two pipes through
 * Read, and EndIfDone acts once all are in. Tick then starts it again when its wait is over. A
 * target's pid is positive from Launch until EndIfDone, and the other methods take that as
 * "running".
 */
#include "exporter/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/system_error.h"
#include "exporter/log.h"
#include "exporter/probe_line.h"
#include "exporter/targets.h"

namespace echoprobe::exporter {
namespace {

// A report line is about a hundred bytes and an error line not much more.
constexpr std::size_t kLineLimit = 4096;
// How long stopped probes have to end before they are killed.
constexpr std::chrono::seconds kStopGrace{5};
// The longest wait before a failing probe is started again, and how long a probe must have
// run for its next failure to count as a first one again.
constexpr std::chrono::seconds kLongestBackOff{60};
// What the probe's log line holds for a request it failed to send.
constexpr std::string_view kSendFailure = " FATAL: sending packet: ";
// Markers for the two descriptors that are not a probe's pipe.
char signal_marker = 0;
char timer_marker = 0;

// Steady time for waits and deadlines, so that setting the system clock does not stretch or cut
// them; WallSeconds serves only the time of the last reply.
Moment Now() { return std::chrono::steady_clock::now().time_since_epoch(); }

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "status 2" or "signal 9" for a wait status.
std::string EndText(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "by signal " + std::to_string(WTERMSIG(wait_status));
  return "with status " + std::to_string(WEXITSTATUS(wait_status));
}

// Level-triggered: a descriptor that still holds data is reported again by the next epoll_wait, so
// a handler need not drain it.
void AddToEpoll(int epoll_fd, int fd, void* pointer) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = pointer;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

// A descriptor that could not be made shows only in Run, which checks both before use.
Supervisor::Supervisor(Settings settings, Metrics& metrics)
    : settings_(std::move(settings)),
      metrics_(metrics),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

Supervisor::~Supervisor() {
  for (auto& [name, target] : targets_) {
    // Once a child is reaped, the system may give its pid to another process, so it must not be
    // signalled any more.
    if (target->pid > 0 && !target->reaped) kill(target->pid, SIGKILL);
  }
}

Result<> Supervisor::Run(const std::vector<std::string>& targets, int signal_fd) {
  if (epoll_.get() < 0 || timer_.get() < 0) return Fail("epoll: cannot be set up");
  // Once a second: the clock's share of the request counts, and restarts that are due.
  const itimerspec period{{1, 0}, {1, 0}};
  timerfd_settime(timer_.get(), 0, &period, nullptr);
  AddToEpoll(epoll_.get(), signal_fd, &signal_marker);
  AddToEpoll(epoll_.get(), timer_.get(), &timer_marker);
  for (const std::string& name : targets) Add(name, Now());
  std::array<epoll_event, 64> events{};
  // A stop is complete only when every target's pid is back to -1, which also means that its pipes
  // have been read to the end.
  while (!(stopping_ && !AnyRunning())) {
    const int ready = epoll_wait(epoll_.get(), events.data(), events.size(), -1);
    // An interrupted wait leaves ready at -1, so the loop below does nothing and the wait starts
    // over.
    if (ready < 0 && errno != EINTR) return std::unexpected(SystemCallError("epoll_wait", errno));
    const Moment now = Now();
    for (int i = 0; i < ready; ++i) {
      void* pointer = events[i].data.ptr;
      // The addresses of the markers tell these two descriptors from a Stream; their values are
      // not used.
      if (pointer == &signal_marker) {
        HandleSignals(signal_fd, now);
      } else if (pointer == &timer_marker) {
        // The timer stays readable until it is read, and the loop would spin. The number of
        // expirations is dropped: Tick works from the time, so one call makes up for several
        // missed seconds.
        std::uint64_t expirations = 0;
        (void)!read(timer_.get(), &expirations, sizeof expirations);
        Tick(now);
      } else {
        Read(*static_cast<Stream*>(pointer), now);
      }
    }
  }
  if (keeper_lost_) return Fail("the keeper of the probes ended; every probe was stopped");
  return {};
}

void Supervisor::Add(const std::string& name, Moment now) {
  auto [place, added] = targets_.try_emplace(name, std::make_unique<Target>());
  Target& target = *place->second;
  // Known already: its probe keeps running. Clearing the mark also brings back a target dropped by
  // an earlier reload whose probe has not ended yet; EndIfDone then schedules a restart instead of
  // erasing it.
  if (!added) {
    target.removing = false;
    return;
  }
  target.name = name;
  target.metrics = std::make_unique<Metrics::Target>(metrics_, name);
  Launch(target, now);
}

void Supervisor::Launch(Target& target, Moment now) {
  // Counted before the attempt, so a restart that fails to execute counts as well.
  if (target.launched_before) target.metrics->CountRestart();
  target.launched_before = true;
  auto probe = StartProbe(settings_.launch, target.name);
  if (!probe) {
    Log(target.name + ": " + probe.error().text());
    target.metrics->CountError(probe.error().text());
    // Makes the run zero seconds long for ScheduleRestart, so that repeated failures to start keep
    // lengthening the wait.
    target.started = now;
    ScheduleRestart(target, now);
    return;
  }
  target.pid = probe->pid;
  target.reaped = false;
  target.started = now;
  target.counts.Start(now);
  target.metrics->SetUp(true);
  Watch(target, std::move(probe->out), false);
  Watch(target, std::move(probe->err), true);
}

// After a run of 60 s or more the waits begin again at 1 s and double with each short run: 1, 2,
// 4, 8, 16, 32, then 60 s, as 64 is capped. Tick does the starting, so the real wait can be up to
// a timer period longer.
void Supervisor::ScheduleRestart(Target& target, Moment now) {
  if (now - target.started >= kLongestBackOff) target.back_off = std::chrono::seconds(1);
  target.restart_at = now + target.back_off;
  Log(target.name + ": starting the probe again in " + std::to_string(target.back_off.count()) +
      " s");
  target.back_off = std::min(target.back_off * 2, kLongestBackOff);
}

void Supervisor::Watch(Target& target, FileDescriptor fd, bool is_error) {
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  auto stream =
      std::make_unique<Stream>(Stream{&target, is_error, std::move(fd), LineBuffer(kLineLimit)});
  // epoll keeps the raw pointer. The stream lives on the heap, so moving its unique_ptr into the
  // target leaves that address valid.
  AddToEpoll(epoll_.get(), stream->fd.get(), stream.get());
  (is_error ? target.err : target.out) = std::move(stream);
}

void Supervisor::Read(Stream& stream, Moment now) {
  std::array<char, 4096> bytes{};
  // One read for each event, so a probe that writes a lot cannot hold up the others; what is left
  // is reported again.
  const ssize_t got = read(stream.fd.get(), bytes.data(), bytes.size());
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // Copied out of the stream first, as the reset further down destroys it.
  Target& target = *stream.owner;
  const bool is_error = stream.is_error;
  if (got > 0) {
    for (const std::string& line :
         stream.lines.Add({bytes.data(), static_cast<std::size_t>(got)})) {
      HandleLine(target, is_error, line, now);
    }
    return;
  }
  // The probe has closed this pipe, which it does only by ending.
  for (const std::string& line : stream.lines.Finish()) HandleLine(target, is_error, line, now);
  // A stream is destroyed only here, while its own event is handled, so no later event of the same
  // batch points to a freed one.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, stream.fd.get(), nullptr);
  (is_error ? target.err : target.out).reset();
  EndIfDone(target, now);
}

void Supervisor::HandleLine(Target& target, bool is_error, const std::string& line, Moment now) {
  if (!is_error) {
    // A line on standard output that is no report falls through and is logged and counted as an
    // error, like one on standard error.
    if (const auto report = ParseProbeLine(line)) {
      target.counts.Line(*report, now);
      target.metrics->Count(target.counts);
      target.metrics->ObserveReply(report->round_trip_ms, WallSeconds());
      return;
    }
  }
  // The probe's log line for a request that did not go out, "DATE TIME FATAL: sending packet: ...".
  if (is_error && line.find(kSendFailure) != std::string::npos) target.counts.SendFailed();
  Log(target.name + ": " + line);
  target.metrics->CountError(line);
}

void Supervisor::EndIfDone(Target& target, Moment now) {
  // Called after the exit and after each pipe's end, in whatever order they come; the last call
  // gets past this line. Waiting for the pipes keeps the probe's final lines from being lost, and
  // the pid set to -1 below keeps the rest from running twice.
  if (target.pid <= 0 || !target.reaped || target.out || target.err) return;
  target.pid = -1;
  target.counts.End();
  target.metrics->SetUp(false);
  if (stopping_) return;
  if (target.removing) {
    // Destroys target, so neither this method nor its callers may touch it afterwards.
    targets_.erase(target.name);
    return;
  }
  Log(target.name + ": the probe ended " + EndText(target.wait_status));
  ScheduleRestart(target, now);
}

void Supervisor::HandleSignals(int signal_fd, Moment now) {
  signalfd_siginfo info{};
  // The descriptor does not block, so the loop ends when no signal is pending.
  while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    switch (info.ssi_signo) {
      case SIGCHLD:
        Reap(now);
        break;
      case SIGHUP:
        // A list read while stopping would start probes only to stop them.
        if (!stopping_) Reload(now);
        break;
      default:
        Stop(now);
        break;
    }
  }
}

void Supervisor::Reap(Moment now) {
  int status = 0;
  pid_t pid = 0;
  // Pending SIGCHLDs merge into one, so a single signal can stand for several ended children; the
  // loop collects all of them.
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == settings_.keeper) {
      Log("the keeper of the probes ended " + EndText(status) + ": stopping");
      keeper_lost_ = true;
      Stop(now);
      // No grace period here: SIGKILL follows the SIGTERM of Stop at once, and also reaches probes
      // that were already stopping.
      for (auto& [name, target] : targets_) {
        if (target->pid > 0 && !target->reaped) kill(target->pid, SIGKILL);
      }
      continue;
    }
    for (auto& [name, target] : targets_) {
      if (target->pid != pid) continue;
      target->reaped = true;
      target->wait_status = status;
      EndIfDone(*target, now);
      // EndIfDone may have erased this entry, so the iteration must not go on.
      break;
    }
  }
}

void Supervisor::Reload(Moment now) {
  if (settings_.targets_file.empty()) {
    Log("SIGHUP: no targets file to read again; the targets stay as they are");
    return;
  }
  auto from_file = ReadTargets(settings_.targets_file);
  if (!from_file) {
    Log("SIGHUP: " + from_file.error().text() + "; the targets stay as they are");
    return;
  }
  const std::vector<std::string> wanted = JoinTargets(settings_.argument_targets, *from_file);
  // An emptied file changes nothing, whereas at startup an empty list is an error.
  if (wanted.empty()) {
    Log("SIGHUP: no targets left; the targets stay as they are");
    return;
  }
  // Names are collected first, because erasing inside the loop over the map would invalidate its
  // iterator.
  std::vector<std::string> gone;
  for (auto& [name, target] : targets_) {
    if (std::ranges::find(wanted, name) == wanted.end()) gone.push_back(name);
  }
  for (const std::string& name : gone) {
    Target& target = *targets_.at(name);
    // A target with a running probe stays in the map until EndIfDone erases it, so its last output
    // is still counted; one waiting for a restart goes at once.
    target.removing = true;
    if (target.pid > 0) {
      kill(target.pid, SIGTERM);
    } else {
      targets_.erase(name);
    }
  }
  for (const std::string& name : wanted) Add(name, now);
  Log("SIGHUP: " + std::to_string(wanted.size()) + " targets, " + std::to_string(gone.size()) +
      " stopped");
}

void Supervisor::Stop(Moment now) {
  // A second stop signal does not push the deadline back.
  if (stopping_) return;
  stopping_ = true;
  stop_deadline_ = now + kStopGrace;
  for (auto& [name, target] : targets_) {
    if (target->pid > 0 && !target->reaped) kill(target->pid, SIGTERM);
  }
}

void Supervisor::Tick(Moment now) {
  for (auto& [name, target] : targets_) {
    if (target->pid > 0) {
      // Moves the counts on between replies, so the request counter also grows while a target is
      // silent.
      target->counts.Tick(now);
      target->metrics->Count(target->counts);
      // With a stop at 100 s, the first tick at or after 105 s kills what is left.
      if (stopping_ && now >= stop_deadline_ && !target->reaped) kill(target->pid, SIGKILL);
    } else if (!stopping_ && !target->removing && now >= target->restart_at) {
      Launch(*target, now);
    }
  }
}

bool Supervisor::AnyRunning() const {
  // A probe that has been reaped but still has an open pipe counts as running.
  return std::ranges::any_of(targets_, [](const auto& entry) { return entry.second->pid > 0; });
}

}  // namespace echoprobe::exporter
