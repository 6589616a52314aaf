/*
 * Answers DNS queries over UDP from a table in memory, and lays resolver files of the caller's
 * choice over those in /etc. Start binds the socket and makes the eventfd before it launches the
 * thread, so both descriptors stay fixed while the thread runs. The thread takes one datagram at a
 * time through parsing, recording, the delay and the answer; the list of questions is shared with
 * callers and guarded by the mutex. ResolverFiles works without the server: it notes each step
 * once it has succeeded, and its destructor undoes the noted ones.
 */
#include "fake_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "testing/privileged_tests.h"

namespace echoprobe::e2e {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassInternet = 1;
// ID, flags and four 16-bit counts: 2 + 2 + 4 * 2 = 12 bytes. The question starts right behind
// them, so this is also the offset that a pointer to its name carries.
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint32_t kTimeToLive = 60;

// Reads errno, so it must run before any other call that may change it, such as a close.
std::string ErrorText(const std::string& context) { return context + ": " + std::strerror(errno); }

// High byte first: 0x00 0x1c gives 28. The inner casts keep a char of 0x80 or more from being
// sign-extended; the caller must have checked that at + 1 is inside.
std::uint16_t ReadU16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) << 8 |
                                    static_cast<std::uint8_t>(bytes[at + 1]));
}

void AppendU16(std::string& bytes, std::uint16_t value) {
  bytes += static_cast<char>(value >> 8);
  bytes += static_cast<char>(value & 0xff);
}

void AppendU32(std::string& bytes, std::uint32_t value) {
  AppendU16(bytes, static_cast<std::uint16_t>(value >> 16));
  AppendU16(bytes, static_cast<std::uint16_t>(value & 0xffff));
}

void WriteU16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value >> 8);
  bytes[at + 1] = static_cast<char>(value & 0xff);
}

// The one question of a query.
struct Question {
  std::string name;  // lower case, labels joined by "."
  std::uint16_t type = 0;
  std::size_t end = 0;  // where the question ends in the query
};

// The question of `query`, or nothing when it is not a query of exactly one question.
std::optional<Question> ParseQuestion(std::string_view query) {
  // The size test has to come first, since the others read bytes 2, 4 and 5. The top bit of byte 2
  // marks a response; bytes 4 and 5 hold the question count.
  if (query.size() < kHeaderSize || (query[2] & 0x80) != 0 || ReadU16(query, 4) != 1)
    return std::nullopt;
  Question question;
  std::size_t at = kHeaderSize;
  // Each label is a length byte and that many characters, and a zero length ends the name. For
  // peer.test that is 1 + 4 + 1 + 4 + 1 = 11 bytes, which moves `at` from 12 to 23.
  while (true) {
    if (at >= query.size()) return std::nullopt;
    const auto length = static_cast<std::uint8_t>(query[at++]);
    if (length == 0) break;
    // Longer labels are compression pointers, which a query's only name never needs.
    if (length > 63 || at + length > query.size()) return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    for (char c : query.substr(at, length))
      question.name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    at += length;
  }
  // Type and class follow the name, two bytes each, so the question for peer.test ends at 23 + 4 =
  // 27. The class is skipped without a look.
  if (at + 4 > query.size()) return std::nullopt;
  question.type = ReadU16(query, at);
  question.end = at + 4;
  return question;
}

std::string QuestionText(const Question& question) {
  const std::string type = question.type == kTypeA      ? "A"
                           : question.type == kTypeAaaa ? "AAAA"
                                                        : std::to_string(question.type);
  return question.name + " " + type;
}

// The record data of the addresses in `addresses` that a question of `type` asks for.
std::vector<std::string> RecordData(const std::vector<std::string>& addresses, std::uint16_t type) {
  std::vector<std::string> records;
  for (const std::string& address : addresses) {
    // Sized for the larger form; an IPv4 address fills the first 4 of the 16 bytes. inet_pton
    // refuses text of the other family, which is what picks the addresses that fit the type. A
    // type other than A and AAAA leaves the list empty.
    std::array<char, sizeof(in6_addr)> bytes{};
    if (type == kTypeA && inet_pton(AF_INET, address.c_str(), bytes.data()) == 1)
      records.emplace_back(bytes.data(), sizeof(in_addr));
    if (type == kTypeAaaa && inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1)
      records.emplace_back(bytes.data(), sizeof(in6_addr));
  }
  return records;
}

// The answer to `query`, whose question is `question`, from `table`.
std::string Answer(std::string_view query, const Question& question, const DnsTable& table) {
  const auto found = table.find(question.name);
  const std::vector<std::string> records =
      found == table.end() ? std::vector<std::string>{} : RecordData(found->second, question.type);
  // The query's header and question, without whatever it added after the question.
  std::string answer(query.substr(0, question.end));
  // A response (QR), authoritative (AA), with the query's opcode and recursion wish (RD) kept;
  // recursion available (RA), and NXDOMAIN for a name the table lacks.
  answer[2] = static_cast<char>((query[2] & 0x79) | 0x84);
  answer[3] = static_cast<char>(found == table.end() ? 0x83 : 0x80);
  // Offsets 6, 8 and 10 count the answer, authority and additional records. The last must be
  // cleared because a query may announce an additional record (EDNS), whose bytes were cut off
  // behind the question.
  WriteU16(answer, 6, static_cast<std::uint16_t>(records.size()));
  WriteU16(answer, 8, 0);
  WriteU16(answer, 10, 0);
  for (const std::string& data : records) {
    // The two top bits mark a pointer and the rest is the offset: 0xc000 | 12 is 0xc00c.
    AppendU16(answer, 0xc000 | kHeaderSize);  // the name: a pointer to the question's
    AppendU16(answer, question.type);
    AppendU16(answer, kClassInternet);
    AppendU32(answer, kTimeToLive);
    AppendU16(answer, static_cast<std::uint16_t>(data.size()));
    answer += data;
  }
  return answer;
}

std::string WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrorText(path);
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  std::string error = whole ? "" : ErrorText(path);
  // The descriptor is closed on either outcome, but a failed close is reported only when the write
  // went well, so the earlier error is the one returned.
  if (close(fd) != 0 && error.empty()) error = ErrorText(path);
  return error;
}

}  // namespace

FakeDns::FakeDns(DnsTable table, std::chrono::milliseconds delay)
    : table_(std::move(table)), delay_(delay) {}

FakeDns::~FakeDns() {
  // The thread uses both descriptors, so they are closed after it was told to stop and joined. If
  // Start failed part way there is no thread, and just the descriptors that were opened are
  // closed.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (write(stop_, &one, sizeof one) == sizeof one)
      thread_.join();
    else
      thread_.detach();  // cannot happen with an eventfd; never block the test on it
  }
  if (socket_ >= 0) close(socket_);
  if (stop_ >= 0) close(stop_);
}

std::string FakeDns::Start(const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) == 1) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(53);
    length = sizeof *ipv4;
  } else if (inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(53);
    length = sizeof *ipv6;
  } else {
    return "fake dns: not an address: " + address;
  }
  socket_ = socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return ErrorText("fake dns: socket");
  if (bind(socket_, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
    return ErrorText("fake dns: bind " + address + " port 53");
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) return ErrorText("fake dns: eventfd");
  // The socket is already bound here, so a query sent as soon as Start returns waits in the
  // socket's queue until the thread first runs.
  thread_ = std::thread([this] { Serve(); });
  return "";
}

std::vector<std::string> FakeDns::Questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void FakeDns::Serve() {
  std::array<pollfd, 2> ready{pollfd{socket_, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
  while (true) {
    if (poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so a query that is pending together with the stop goes unanswered.
    // Nothing reads the eventfd, so it stays readable and a stop is still seen by a later poll.
    if (ready[1].revents != 0) return;
    if (ready[0].revents == 0) continue;
    char buffer[1500];
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = recvfrom(socket_, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got <= 0) continue;
    const std::string_view query(buffer, static_cast<std::size_t>(got));
    const std::optional<Question> question = ParseQuestion(query);
    if (!question) continue;
    {
      // Recorded before the delay, so a test can see a question whose answer is still held back.
      // The block frees the lock before the wait, and Questions is not blocked for that time.
      std::lock_guard lock(mutex_);
      questions_.push_back(QuestionText(*question));
    }
    if (!Wait()) return;
    const std::string answer = Answer(query, *question, table_);
    sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
           from_length);
  }
}

bool FakeDns::Wait() const {
  if (delay_.count() <= 0) return true;
  pollfd stop{stop_, POLLIN, 0};
  // poll serves as a sleep that the eventfd cuts short: 0 means the whole delay passed, 1 that the
  // stop came.
  return poll(&stop, 1, static_cast<int>(delay_.count())) == 0;
}

ResolverFiles::~ResolverFiles() {
  // The mounts go first, because a mount point made in /etc can be removed only after nothing
  // covers it. MNT_DETACH takes a mount out of view even if a process still has the file open.
  for (auto target = mounted_.rbegin(); target != mounted_.rend(); ++target)
    umount2(target->c_str(), MNT_DETACH);
  std::error_code ignored;
  for (const std::string& target : created_) std::filesystem::remove(target, ignored);
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

std::string ResolverFiles::Mount(const ResolverConfiguration& configuration) {
  // A private one, or the mounts made here would show in the namespace the test came from.
  if (std::string error = EnterPrivateMountNamespace(); !error.empty()) return error;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "echoprobe-resolver-XXXXXX").string();
  // mkdtemp fills in the six X in place, so the string must be writable and holds the real path
  // afterwards. directory_ is set only after success, which keeps the destructor from removing a
  // directory that was not made.
  if (mkdtemp(pattern.data()) == nullptr) return ErrorText("mkdtemp " + pattern);
  directory_ = pattern;
  const std::pair<const char*, const std::string*> files[] = {
      {"/etc/resolv.conf", &configuration.resolv_conf},
      {"/etc/nsswitch.conf", &configuration.nsswitch_conf},
      {"/etc/hosts", &configuration.hosts},
  };
  for (const auto& [target, text] : files) {
    const std::string source = directory_ + "/" + std::filesystem::path(target).filename().string();
    if (std::string error = WriteFile(source, *text); !error.empty()) return error;
    // A minimal system may have no /etc/hosts at all: an empty file stands in as the mount
    // point while the test runs.
    if (!std::filesystem::exists(target)) {
      if (std::string error = WriteFile(target, ""); !error.empty()) return error;
      // Noted before the mount is tried, so the placeholder is removed even when that mount fails.
      created_.emplace_back(target);
    }
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
      return ErrorText(std::string("bind over ") + target);
    mounted_.emplace_back(target);
  }
  return "";
}

}  // namespace echoprobe::e2e
