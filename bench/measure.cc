// Runs one probe once inside a private network namespace of its own and reports, as one JSON
// object on standard output, what the probe cost and what went over the loopback:
//
//   bench_measure --address ADDR [--flood-rate N --flood-seconds S] [--launch-after-ms M]
//                 [--responder-delay-ms D] [--timeout-seconds T] [--trace 0|1] -- PROBE ARGS...
//
// - CPU (user and system), voluntary context switches and ru_maxrss come from wait4 of the
//   probe; VmHWM is read from the probe's own /proc status while it is held at its exit
//   (PTRACE_EVENT_EXIT, which also gives the moment it exited); with --trace 0 the probe runs
//   untraced (a tracer adds to its CPU time and could delay it), and it counts as exited when
//   wait4 returns on the real-time thread that waits for it. Forked from that thread, the
//   probe runs under the normal policy but keeps its timer slack of 0 (Linux 6.11 on);
// - the moment of exec is read just before execve in the child;
// - every ICMP message on the loopback is seen by a listener socket with kernel timestamps;
// - a flood of foreign echo replies (other identifiers) can run alongside, and the kernel's
//   echo can be replaced by a responder that answers after an exact delay.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "namespace.h"
#include "wire.h"

namespace echoprobe::bench {
namespace {

constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;
// How long the listener goes on after the probe exited, for messages still under way.
constexpr std::int64_t kListenAfterExit = 100 * kMillisecond;
// Flood messages per sendmmsg batch are sent once a millisecond.
constexpr std::int64_t kFloodBatchPeriod = kMillisecond;
// Identifiers the flood cycles through before the probe's own is known.
constexpr std::uint32_t kEarlyIdentifiers = 4;
// Bounds of the flood, so that it always stops by itself soon.
constexpr int kMaxFloodRate = 100'000;
constexpr int kMaxFloodSeconds = 60;
// The responder spins for the last stretch before a reply is due.
constexpr std::int64_t kSpinBeforeReply = 300'000;

struct Options {
  std::string address;
  int flood_rate = 0;  // messages a second; 0: no flood
  int flood_seconds = 0;
  int launch_after_ms = 0;
  int responder_delay_ms = -1;  // below 0: the kernel answers
  int timeout_seconds = 60;
  bool trace = true;               // hold the probe at its exit for VmHWM and the exit moment
  std::vector<std::string> probe;  // path, then its arguments
};

// One ICMP message the listener saw.
struct Seen {
  std::int64_t time = 0;
  int type = 0;
  int identifier = 0;
  int sequence = 0;
  // The first 8 data bytes read as a big-endian signed number: the send time that echoprobe
  // puts there (other probes put other things there).
  std::int64_t data_stamp = 0;
};

// One reply of the responder: when the request arrived and when the reply went out.
struct Answered {
  std::int64_t request_time = 0;
  std::int64_t reply_time = 0;
  int sequence = 0;
};

// How the probe ended and what it cost.
struct ProbeRun {
  std::int64_t exec_time = 0;
  std::int64_t exit_time = 0;  // at its exit event, before it was reaped
  std::int64_t reaped_time = 0;
  int exit_status = -1;
  int signal = 0;
  bool timed_out = false;
  std::int64_t user_ns = 0;
  std::int64_t system_ns = 0;
  std::int64_t voluntary_switches = 0;  // waits that slept: ru_nvcsw
  long vm_hwm_kib = -1;
  long max_rss_kib = -1;
  bool waiter_realtime = false;
  std::string out;
  std::string err;
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_measure: %s\n", message.c_str());
  std::exit(1);
}

int ReadInt(const char* text, const char* name) {
  int value = 0;
  const char* end = text + std::strlen(text);
  if (std::from_chars(text, end, value).ptr != end) Die(std::string("bad value for ") + name);
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) Die("missing value for " + flag);
    const char* value = argv[++i];
    if (flag == "--address") {
      options.address = value;
    } else if (flag == "--flood-rate") {
      options.flood_rate = ReadInt(value, "--flood-rate");
    } else if (flag == "--flood-seconds") {
      options.flood_seconds = ReadInt(value, "--flood-seconds");
    } else if (flag == "--launch-after-ms") {
      options.launch_after_ms = ReadInt(value, "--launch-after-ms");
    } else if (flag == "--responder-delay-ms") {
      options.responder_delay_ms = ReadInt(value, "--responder-delay-ms");
    } else if (flag == "--trace") {
      options.trace = ReadInt(value, "--trace") != 0;
    } else if (flag == "--timeout-seconds") {
      options.timeout_seconds = ReadInt(value, "--timeout-seconds");
    } else {
      Die("unknown flag " + flag);
    }
  }
  for (; i < argc; ++i) options.probe.emplace_back(argv[i]);
  if (options.flood_rate < 0 || options.flood_rate > kMaxFloodRate || options.flood_seconds < 0 ||
      options.flood_seconds > kMaxFloodSeconds) {
    Die("the flood is bounded: at most 100000 a second for 60 s");
  }
  if (options.timeout_seconds <= 0 || options.timeout_seconds > 600) {
    Die("--timeout-seconds must be 1 to 600");
  }
  if (options.address.empty() || options.probe.empty()) {
    Die("usage: bench_measure --address ADDR [options] -- PROBE ARGS...");
  }
  return options;
}

// Tells a measuring thread, asleep in WaitReadable, to stop.
class StopEvent {
 public:
  StopEvent() : fd_(eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0) Die(std::string("eventfd: ") + std::strerror(errno));
  }
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  ~StopEvent() { close(fd_); }

  void Raise() const {
    const std::uint64_t one = 1;
    if (write(fd_, &one, sizeof one) != sizeof one) Die("stop event");
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::int64_t DataStamp(std::span<const std::uint8_t> icmp) {
  std::uint64_t stamp = 0;
  for (std::size_t i = 8; i < 16; ++i) stamp = stamp << 8 | (i < icmp.size() ? icmp[i] : 0);
  return static_cast<std::int64_t>(stamp);
}

// Sees every ICMP message on the loopback but the flood, with kernel timestamps.
class Listener {
 public:
  explicit Listener(int family) : family_(family) {
    fd_ = OpenRawSocket(family, true);
    if (fd_ < 0) Die(std::string("listener socket: ") + std::strerror(errno));
    if (!DropFlood(fd_, family)) Die("listener filter");
    thread_ = std::thread([this] { Loop(); });
  }

  // Stops listening and hands over what was seen.
  std::vector<Seen> Finish() {
    stop_.Raise();
    thread_.join();
    close(fd_);
    return std::move(seen_);
  }

  // The identifier of the first echo request seen, or -1.
  int probe_identifier() const { return probe_identifier_; }

 private:
  void Loop() {
    std::uint8_t buffer[2048];
    while (WaitReadable(fd_, stop_.fd())) {
      while (auto stamped = ReceiveStamped(fd_, buffer)) {
        const auto icmp = IcmpOf(family_, std::span(buffer, stamped->size));
        if (icmp.size() < 8) continue;
        Seen seen{stamped->time, icmp[0], Read16(icmp, 4), Read16(icmp, 6), DataStamp(icmp)};
        if (seen.type == EchoRequestType(FamilyOf(family_)) && probe_identifier_ < 0) {
          probe_identifier_ = seen.identifier;
        }
        seen_.push_back(seen);
      }
    }
  }

  int family_;
  int fd_ = -1;
  StopEvent stop_;
  std::atomic<int> probe_identifier_ = -1;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Sends `rate` foreign echo replies a second to `address` for `seconds`, in sendmmsg batches
// paced on an absolute monotonic schedule, skipping the probe's identifier once it is known.
class Flooder {
 public:
  Flooder(const Address& address, int rate, int seconds, const Listener& listener)
      : address_(address), listener_(listener) {
    fd_ = OpenRawSocket(address.family, false);
    if (fd_ < 0) Die(std::string("flood socket: ") + std::strerror(errno));
    if (!DropEverything(fd_)) Die("flood filter");
    batch_ = static_cast<std::size_t>(rate / 1000);
    batches_ = static_cast<std::int64_t>(seconds) * 1000;
    thread_ = std::thread([this] { Loop(); });
  }

  void Join() {
    thread_.join();
    close(fd_);
  }

  std::int64_t sent() const { return sent_; }
  std::int64_t failed() const { return failed_; }
  std::int64_t seconds_taken() const { return taken_; }
  // 1 when a flood message sent before the probe's first request carried the identifier that
  // the probe then used, else 0.
  std::int64_t collisions() const { return collisions_; }

 private:
  void Loop() {
    std::vector<EchoMessage> messages(batch_);
    std::vector<iovec> vectors(batch_);
    std::vector<mmsghdr> headers(batch_);
    for (std::size_t i = 0; i < batch_; ++i) {
      vectors[i] = {messages[i].data(), messages[i].size()};
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(address_.get());
      headers[i].msg_hdr.msg_namelen = address_.length;
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const auto base = static_cast<std::uint16_t>(getpid() * 7919);
    std::uint16_t identifier = base;
    std::uint32_t count = 0;
    const std::int64_t start = MonotonicNow();
    for (std::int64_t batch = 0; batch < batches_; ++batch) {
      SleepUntil(CLOCK_MONOTONIC, start + batch * kFloodBatchPeriod);
      const int probe = listener_.probe_identifier();
      for (auto& message : messages) {
        if (probe < 0) {
          // Until the probe's identifier is known, only a few identifiers, so that one of
          // them matching it by chance stays unlikely (and is counted afterwards).
          identifier = static_cast<std::uint16_t>(base + count % kEarlyIdentifiers);
          early_identifiers_.insert(identifier);
        } else if (++identifier == probe) {
          ++identifier;
        }
        Fill(message, identifier, ++count);
      }
      for (std::size_t done = 0; done < batch_;) {
        const int sent =
            sendmmsg(fd_, headers.data() + done, static_cast<unsigned>(batch_ - done), 0);
        if (sent <= 0) {
          failed_ += static_cast<std::int64_t>(batch_ - done);
          break;
        }
        done += static_cast<std::size_t>(sent);
        sent_ += sent;
      }
    }
    taken_ = MonotonicNow() - start;
    const int probe = listener_.probe_identifier();
    if (probe >= 0) {
      collisions_ =
          static_cast<std::int64_t>(early_identifiers_.count(static_cast<std::uint16_t>(probe)));
    }
  }

  void Fill(EchoMessage& message, std::uint16_t identifier, std::uint32_t count) {
    message.fill(0);
    message[0] = EchoReplyType(FamilyOf(address_.family));
    Write16(message, 4, identifier);
    Write16(message, 6, static_cast<std::uint16_t>(count));
    Write16(message, 8, static_cast<std::uint16_t>(kFloodMarker >> 16));
    Write16(message, 10, static_cast<std::uint16_t>(kFloodMarker));
    // Over IPv6 the kernel computes the checksum of a raw ICMPv6 socket.
    if (address_.family == AF_INET) Write16(message, 2, InternetChecksum(message));
  }

  Address address_;
  const Listener& listener_;
  int fd_ = -1;
  std::size_t batch_ = 0;
  std::int64_t batches_ = 0;
  std::int64_t sent_ = 0;
  std::int64_t failed_ = 0;
  std::int64_t taken_ = 0;
  std::int64_t collisions_ = 0;
  std::set<std::uint16_t> early_identifiers_;
  std::thread thread_;
};

// Answers every echo request exactly `delay` after its kernel receive time, from a real-time
// thread, in place of the kernel (whose echo is switched off in the namespace).
class Responder {
 public:
  Responder(int family, std::int64_t delay) : family_(family), delay_(delay) {
    fd_ = OpenRawSocket(family, true);
    if (fd_ < 0) Die(std::string("responder socket: ") + std::strerror(errno));
    thread_ = std::thread([this] { Loop(); });
  }

  std::vector<Answered> Finish() {
    stop_.Raise();
    thread_.join();
    close(fd_);
    return std::move(answered_);
  }

  bool realtime() const { return realtime_; }

 private:
  void Loop() {
    realtime_ = RunRealtime(50);
    std::uint8_t buffer[2048];
    while (WaitReadable(fd_, stop_.fd())) {
      while (auto stamped = ReceiveStamped(fd_, buffer)) {
        const auto icmp = IcmpOf(family_, std::span(buffer, stamped->size));
        if (icmp.size() < 8 || icmp[0] != EchoRequestType(FamilyOf(family_))) continue;
        Answer(*stamped, icmp);
      }
    }
  }

  void Answer(const Stamped& request, std::span<const std::uint8_t> icmp) {
    std::vector<std::uint8_t> reply(icmp.begin(), icmp.end());
    reply[0] = EchoReplyType(FamilyOf(family_));
    Write16(reply, 2, 0);
    if (family_ == AF_INET) Write16(reply, 2, InternetChecksum(reply));
    // Sleep to just short of the moment, then spin: a wake-up from sleep alone comes tens of
    // microseconds late on a virtual machine, even on a real-time thread.
    const std::int64_t due = request.time + delay_;
    SleepUntil(CLOCK_REALTIME, due - kSpinBeforeReply);
    while (RealtimeNow() < due) {
    }
    const std::int64_t sent_at = RealtimeNow();
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&request.from),
           request.from_length);
    answered_.push_back({request.time, sent_at, Read16(icmp, 6)});
  }

  int family_;
  std::int64_t delay_;
  int fd_ = -1;
  StopEvent stop_;
  bool realtime_ = false;
  std::vector<Answered> answered_;
  std::thread thread_;
};

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

long ReadVmHwm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::int64_t Nanoseconds(const timeval& time) {
  return time.tv_sec * kSecond + time.tv_usec * 1000;
}

// Follows the traced probe until it is reaped: at its exit event the moment and VmHWM are
// taken; every signal it receives is passed on unchanged.
void FollowUntilReaped(pid_t pid, ProbeRun& run) {
  for (;;) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, __WALL, &usage) < 0) {
      if (errno == EINTR) continue;
      Die(std::string("wait4: ") + std::strerror(errno));
    }
    if (WIFSTOPPED(status)) {
      const int event = status >> 16;
      int pass_on = 0;
      if (event == PTRACE_EVENT_EXIT) {
        run.exit_time = RealtimeNow();
        run.vm_hwm_kib = ReadVmHwm(pid);
      } else if (event == 0) {
        pass_on = WSTOPSIG(status);
      }
      ptrace(PTRACE_CONT, pid, nullptr, pass_on);
      continue;
    }
    run.reaped_time = RealtimeNow();
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.user_ns = Nanoseconds(usage.ru_utime);
    run.system_ns = Nanoseconds(usage.ru_stime);
    run.max_rss_kib = usage.ru_maxrss;
    run.voluntary_switches = usage.ru_nvcsw;
    return;
  }
}

// Starts the probe traced (so that its exit can be held), follows it to its end.
ProbeRun RunProbe(const Options& options) {
  auto* exec_time = static_cast<std::int64_t*>(mmap(
      nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (exec_time == MAP_FAILED) Die("mmap");
  int go[2], out[2], err[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    Die("pipe");
  }
  std::vector<char*> argv;
  argv.reserve(options.probe.size() + 1);
  for (const auto& argument : options.probe) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The thread that waits for the probe's end runs in real time, so that a busy machine does
  // not delay the moment it sees the exit; the probe itself runs under the normal policy.
  const bool waiter_realtime = RunRealtime(40);
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(126);
    *exec_time = RealtimeNow();
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(go[0]);
  close(out[1]);
  close(err[1]);
  if (options.trace &&
      ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) {
    Die(std::string("ptrace: ") + std::strerror(errno));
  }
  ProbeRun run;
  std::string out_text, err_text;
  std::thread out_reader([&] { out_text = ReadAll(out[0]); });
  std::thread err_reader([&] { err_text = ReadAll(err[0]); });
  std::atomic<bool> killed = false;
  // One timer, at the time-out: a watchdog waking on a period would fire beside the probe.
  std::mutex ending;
  std::condition_variable ended_changed;
  bool ended = false;  // under `ending`
  std::thread watchdog([&] {
    std::unique_lock lock(ending);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    if (!ended_changed.wait_until(lock, deadline, [&] { return ended; })) {
      killed = true;
      kill(pid, SIGKILL);
    }
  });
  if (write(go[1], "g", 1) != 1) Die("start");
  close(go[1]);
  FollowUntilReaped(pid, run);
  {
    const std::lock_guard lock(ending);
    ended = true;
  }
  ended_changed.notify_one();
  watchdog.join();
  out_reader.join();
  err_reader.join();
  close(out[0]);
  close(err[0]);
  run.exec_time = *exec_time;
  if (!options.trace) run.exit_time = run.reaped_time;
  run.timed_out = killed;
  run.waiter_realtime = waiter_realtime;
  run.out = std::move(out_text);
  run.err = std::move(err_text);
  munmap(exec_time, sizeof(std::int64_t));
  return run;
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted.append(escaped);
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

// Builds one flat JSON object, member by member.
class JsonObject {
 public:
  void Add(std::string_view name, std::string_view value) {
    text_.append(text_.size() > 1 ? "," : "");
    text_.append(Quoted(name));
    text_.push_back(':');
    text_.append(value);
  }
  void Add(std::string_view name, std::int64_t value) { Add(name, std::to_string(value)); }
  // A list of rows of `width` integers each.
  void AddRows(std::string_view name, const std::vector<std::array<std::int64_t, 5>>& rows,
               int width) {
    std::string list = "[";
    for (const auto& row : rows) {
      list.append(list.size() > 1 ? ",[" : "[");
      for (int i = 0; i < width; ++i) {
        if (i > 0) list.push_back(',');
        list.append(std::to_string(row[static_cast<std::size_t>(i)]));
      }
      list.push_back(']');
    }
    list.push_back(']');
    Add(name, list);
  }
  std::string Finish() { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

void Print(const ProbeRun& run, const std::vector<Seen>& seen,
           const std::vector<Answered>& answered, const Flooder* flooder, bool realtime) {
  JsonObject json;
  json.Add("exec_time", run.exec_time);
  json.Add("exit_time", run.exit_time);
  json.Add("reaped_time", run.reaped_time);
  json.Add("exit_status", run.exit_status);
  json.Add("signal", run.signal);
  json.Add("timed_out", run.timed_out ? "true" : "false");
  json.Add("user_ns", run.user_ns);
  json.Add("voluntary_switches", run.voluntary_switches);
  json.Add("system_ns", run.system_ns);
  json.Add("vm_hwm_kib", run.vm_hwm_kib);
  json.Add("max_rss_kib", run.max_rss_kib);
  if (flooder != nullptr) {
    json.Add("flood_sent", flooder->sent());
    json.Add("flood_failed", flooder->failed());
    json.Add("flood_ns", flooder->seconds_taken());
    json.Add("flood_collisions", flooder->collisions());
  }
  json.Add("responder_realtime", realtime ? "true" : "false");
  json.Add("waiter_realtime", run.waiter_realtime ? "true" : "false");
  std::vector<std::array<std::int64_t, 5>> rows;
  rows.reserve(std::max(seen.size(), answered.size()));
  for (const auto& one : seen) {
    rows.push_back({one.time, one.type, one.identifier, one.sequence, one.data_stamp});
  }
  json.AddRows("seen", rows, 5);
  rows.clear();
  for (const auto& one : answered)
    rows.push_back({one.request_time, one.reply_time, one.sequence, 0, 0});
  json.AddRows("answered", rows, 3);
  json.Add("stdout", Quoted(run.out));
  json.Add("stderr", Quoted(run.err));
  std::puts(json.Finish().c_str());
}

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const auto address = ParseAddress(options.address);
  if (!address) Die("not a literal address: " + options.address);
  // The namespace has nothing but its loopback anyway; refuse anything else all the same.
  if (!IsLoopback(*address)) Die("only loopback addresses: " + options.address);
  if (const std::string error = e2e::EnterPrivateNetwork(); !error.empty()) Die(error);
  if (options.responder_delay_ms >= 0) {
    const char* name = address->family == AF_INET ? "net/ipv4/icmp_echo_ignore_all"
                                                  : "net/ipv6/icmp/echo_ignore_all";
    if (const std::string error = e2e::SetSysctl(name, "1"); !error.empty()) Die(error);
  }
  Listener listener(address->family);
  std::optional<Responder> responder;
  if (options.responder_delay_ms >= 0) {
    responder.emplace(address->family, options.responder_delay_ms * kMillisecond);
  }
  std::optional<Flooder> flooder;
  if (options.flood_rate > 0) {
    flooder.emplace(*address, options.flood_rate, options.flood_seconds, listener);
  }
  SleepUntil(CLOCK_MONOTONIC, MonotonicNow() + options.launch_after_ms * kMillisecond);
  const ProbeRun run = RunProbe(options);
  SleepUntil(CLOCK_MONOTONIC, MonotonicNow() + kListenAfterExit);
  if (flooder) flooder->Join();
  std::vector<Answered> answered;
  if (responder) answered = responder->Finish();
  const std::vector<Seen> seen = listener.Finish();
  Print(run, seen, answered, flooder ? &*flooder : nullptr, responder && responder->realtime());
  return 0;
}

}  // namespace
}  // namespace echoprobe::bench

int main(int argc, char** argv) { return echoprobe::bench::Main(argc, argv); }
