#include "exporter/http_server.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <prometheus/metric_family.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/file_descriptor.h"
#include "base/system_error.h"
#include "exporter/connection_table.h"
#include "exporter/exposition.h"
#include "exporter/log.h"

namespace echoprobe::exporter {
namespace {

using Clock = ConnectionTable::Clock;

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kRealm = "echoprobe-exporter";
// How often the loop looks for connections past their head deadline.
constexpr std::chrono::milliseconds kSweepInterval{100};
// Connections taken from one listening socket before the loop serves the others.
constexpr int kAcceptBatch = 64;
// A connection that is busy may not answer for this long (a scraper that stopped reading).
constexpr unsigned kBusyTimeoutSeconds = 10;
// Descriptors beyond the connections: listening sockets, the loop's own, the probes'.
constexpr rlim_t kSpareDescriptors = 256;

// One request, from its head to its answer: MHD's per-request pointer.
struct Request {
  enum class Kind { kMetrics, kLanding, kNotFound };
  Kind kind = Kind::kNotFound;
  std::optional<std::pair<std::string, std::string>> credentials;  // user, password
  bool started = false;                                            // the head has been acted on
  // Filled in by the worker:
  bool answered = false;
  bool authorized = true;
  std::string body;
};

// The second thread: checks passwords (bcrypt takes long on purpose) and renders the metrics
// once for every scrape waiting, so that the loop never waits on either.
class Worker {
 public:
  Worker(MetricSources sources, const WebConfig& web)
      : sources_(std::move(sources)),
        users_(web.users),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        thread_([this] { Run(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { Stop(); }

  int wake_fd() const { return wake_.get(); }

  void Submit(MHD_Connection* connection, Request* request) {
    const std::lock_guard lock(mutex_);
    queue_.emplace_back(connection, request);
    ready_.notify_one();
  }

  // The connections whose requests have their answer.
  std::vector<MHD_Connection*> TakeDone() {
    std::uint64_t count = 0;
    (void)!read(wake_.get(), &count, sizeof count);
    const std::lock_guard lock(mutex_);
    return std::exchange(done_, {});
  }

  // Answers what is queued, then ends the thread.
  void Stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Job = std::pair<MHD_Connection*, Request*>;

  // Answers, round after round, every job that needs no password hash, rendering the metrics
  // once a round, and at most one job that does: a client that sends wrong passwords delays a
  // scrape by one hash at most.
  void Run() {
    std::deque<Job> hashing;
    while (true) {
      std::vector<Job> round;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty() || !hashing.empty(); });
        if (queue_.empty() && hashing.empty()) return;
        for (const Job& job : queue_) {
          if (NeedsHash(*job.second)) {
            hashing.push_back(job);
          } else {
            round.push_back(job);
          }
        }
        queue_.clear();
      }
      if (round.empty()) {
        round.push_back(hashing.front());
        hashing.pop_front();
      }
      Answer(round);
      {
        const std::lock_guard lock(mutex_);
        for (const Job& job : round) done_.push_back(job.first);
      }
      const std::uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
    }
  }

  void Answer(const std::vector<Job>& jobs) {
    std::optional<std::string> metrics;
    for (const auto& [connection, request] : jobs) {
      request->authorized = Authorized(*request);
      request->answered = true;
      if (!request->authorized || request->kind != Request::Kind::kMetrics) continue;
      // One rendering for every scrape that waited for this round.
      if (!metrics) metrics = RenderMetrics(sources_);
      request->body = *metrics;
    }
  }

  // A password checked before is taken without the hash: a scrape every few seconds would
  // otherwise spend its time in bcrypt.
  bool Remembered(const std::string& user, const std::string& password) const {
    const auto accepted = accepted_.find(user);
    return accepted != accepted_.end() && SameSecret(accepted->second, password);
  }

  bool NeedsHash(const Request& request) const {
    return !users_.empty() && request.credentials &&
           !Remembered(request.credentials->first, request.credentials->second);
  }

  bool Authorized(const Request& request) {
    if (users_.empty()) return true;
    if (!request.credentials) return false;
    const auto& [user, password] = *request.credentials;
    if (Remembered(user, password)) return true;
    const auto hash = users_.find(user);
    const bool known = hash != users_.end();
    // An unknown user costs a hash of the same cost all the same, so that timing tells no
    // names.
    const bool matches = PasswordMatches(password, known ? hash->second : users_.begin()->second);
    if (known && matches) accepted_[user] = password;
    return known && matches;
  }

  MetricSources sources_;
  std::map<std::string, std::string, std::less<>> users_;
  std::map<std::string, std::string> accepted_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<MHD_Connection*> done_;
  bool stopping_ = false;
  FileDescriptor wake_;
  std::thread thread_;
};

Result<FileDescriptor> EventDescriptor() {
  FileDescriptor fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(SystemCallError("eventfd", errno));
  return fd;
}

// A client's address as the table counts it: its bytes, IPv4-mapped IPv6 as IPv4.
std::string AddressKey(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& ip4 = reinterpret_cast<const sockaddr_in&>(address);
    return {reinterpret_cast<const char*>(&ip4.sin_addr), sizeof ip4.sin_addr};
  }
  const auto& ip6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_V4MAPPED(&ip6.sin6_addr)) {
    return {reinterpret_cast<const char*>(&ip6.sin6_addr) + 12, 4};
  }
  return {reinterpret_cast<const char*>(&ip6.sin6_addr), sizeof ip6.sin6_addr};
}

int ConnectionFd(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info == nullptr ? -1 : info->connect_fd;
}

gnutls_session_t TlsSession(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  return info == nullptr ? nullptr : static_cast<gnutls_session_t>(info->tls_session);
}

gnutls_certificate_request_t CertificateRequest(ClientAuth client_auth) {
  switch (client_auth) {
    case ClientAuth::kNoClientCert:
      return GNUTLS_CERT_IGNORE;
    case ClientAuth::kRequestClientCert:
    case ClientAuth::kVerifyClientCertIfGiven:
      return GNUTLS_CERT_REQUEST;
    case ClientAuth::kRequireAnyClientCert:
    case ClientAuth::kRequireAndVerifyClientCert:
      return GNUTLS_CERT_REQUIRE;
  }
  return GNUTLS_CERT_REQUIRE;
}

bool Verifies(ClientAuth client_auth) {
  return client_auth == ClientAuth::kVerifyClientCertIfGiven ||
         client_auth == ClientAuth::kRequireAndVerifyClientCert;
}

// Whether the client's certificate passes as `client_auth` asks; the handshake has already
// refused a client without one where one is required.
bool ClientCertificateAccepted(MHD_Connection* connection, ClientAuth client_auth) {
  if (!Verifies(client_auth)) return true;
  const gnutls_session_t session = TlsSession(connection);
  if (session == nullptr) return false;
  unsigned count = 0;
  if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0) {
    return client_auth == ClientAuth::kVerifyClientCertIfGiven;
  }
  unsigned status = 0;
  return gnutls_certificate_verify_peers2(session, &status) == GNUTLS_E_SUCCESS && status == 0;
}

void LogFromServer(void*, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string_view line(text);
  while (line.ends_with('\n')) line.remove_suffix(1);
  LogDebug("http server", {{"detail", line}});
}

}  // namespace

std::string RenderMetrics(const MetricSources& sources) {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& source : sources) {
    auto collected = source->Collect();
    families.insert(families.end(), std::make_move_iterator(collected.begin()),
                    std::make_move_iterator(collected.end()));
  }
  return ExpositionText(families);
}

std::string LandingPage(const std::string& telemetry_path) {
  // The path is the user's own flag, checked for control characters; escaped all the same.
  std::string path;
  for (const char c : telemetry_path) {
    switch (c) {
      case '&':
        path += "&amp;";
        break;
      case '<':
        path += "&lt;";
        break;
      case '>':
        path += "&gt;";
        break;
      case '"':
        path += "&quot;";
        break;
      default:
        path += c;
    }
  }
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
         "<title>echoprobe exporter</title></head>\n<body>\n<h1>echoprobe exporter</h1>\n"
         "<p>Round trips, losses and errors of ICMP echo probes, for Prometheus.</p>\n"
         "<ul><li><a href=\"" +
         path + "\">Metrics</a></li></ul>\n</body>\n</html>\n";
}

struct HttpServer::State {
  HttpSettings settings;
  std::vector<FileDescriptor> listeners;
  FileDescriptor epoll;
  FileDescriptor stop;
  ConnectionTable table;
  std::unique_ptr<Worker> worker;
  MHD_Daemon* daemon = nullptr;
  std::thread thread;

  State(HttpSettings settings_in, MetricSources sources)
      : settings(std::move(settings_in)),
        table({settings.max_connections, settings.max_connections_per_address,
               settings.head_deadline}),
        worker(std::make_unique<Worker>(std::move(sources), settings.web)) {}

  ~State() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!write(stop.get(), &one, sizeof one);
      thread.join();
    }
    if (daemon != nullptr) {
      // Every suspended connection resumed before the daemon stops, as it must be.
      worker->Stop();
      for (MHD_Connection* connection : worker->TakeDone()) MHD_resume_connection(connection);
      MHD_run(daemon);
      MHD_stop_daemon(daemon);
    }
  }

  Result<> StartDaemon();
  void Loop();
  void Accept(int listener);
  void Shed(const std::vector<int>& fds);

  MHD_Result Handle(MHD_Connection* connection, const char* url, const char* method,
                    std::size_t* upload_size, void** request_slot);
  MHD_Result Begin(MHD_Connection* connection, std::string_view url, Request& request);
  MHD_Result Respond(MHD_Connection* connection, const Request& request);
  MHD_Result Queue(MHD_Connection* connection, unsigned status, std::string_view body,
                   std::string_view content_type);
};

namespace {

MHD_Result HandleRequest(void* server, MHD_Connection* connection, const char* url,
                         const char* method, const char*, const char*, std::size_t* upload_size,
                         void** request_slot) {
  return static_cast<HttpServer::State*>(server)->Handle(connection, url, method, upload_size,
                                                         request_slot);
}

void RequestCompleted(void* server, MHD_Connection* connection, void** request_slot,
                      MHD_RequestTerminationCode) {
  delete static_cast<Request*>(*request_slot);
  *request_slot = nullptr;
  static_cast<HttpServer::State*>(server)->table.Idle(ConnectionFd(connection), Clock::now());
}

void ConnectionChanged(void* server, MHD_Connection* connection, void**,
                       MHD_ConnectionNotificationCode code) {
  auto& state = *static_cast<HttpServer::State*>(server);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    state.table.Closed(ConnectionFd(connection));
    return;
  }
  if (!state.settings.web.tls) return;
  // Per connection, as the daemon itself only asks for a certificate when it has client CAs.
  if (const gnutls_session_t session = TlsSession(connection); session != nullptr) {
    const ClientAuth client_auth = state.settings.web.tls->client_auth;
    gnutls_certificate_server_set_request(session, CertificateRequest(client_auth));
    // A certificate that must verify fails the handshake itself, as elsewhere; one that only
    // may be given is checked with the request.
    if (client_auth == ClientAuth::kRequireAndVerifyClientCert) {
      gnutls_session_set_verify_cert(session, nullptr, 0);
    }
  }
}

}  // namespace

MHD_Result HttpServer::State::Queue(MHD_Connection* connection, unsigned status,
                                    std::string_view body, std::string_view content_type) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          std::string(content_type).c_str());
  for (const auto& [name, value] : settings.web.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result result = MHD_NO;
  if (status == MHD_HTTP_UNAUTHORIZED) {
    result = MHD_queue_basic_auth_fail_response(connection, std::string(kRealm).c_str(), response);
  } else {
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    result = MHD_queue_response(connection, status, response);
  }
  MHD_destroy_response(response);
  return result;
}

MHD_Result HttpServer::State::Respond(MHD_Connection* connection, const Request& request) {
  if (!request.authorized)
    return Queue(connection, MHD_HTTP_UNAUTHORIZED, "Unauthorized\n", "text/plain; charset=utf-8");
  switch (request.kind) {
    case Request::Kind::kMetrics:
      return Queue(connection, MHD_HTTP_OK, request.body, kMetricsType);
    case Request::Kind::kLanding:
      return Queue(connection, MHD_HTTP_OK, LandingPage(settings.telemetry_path),
                   "text/html; charset=utf-8");
    case Request::Kind::kNotFound:
      return Queue(connection, MHD_HTTP_NOT_FOUND, "Not Found\n", "text/plain; charset=utf-8");
  }
  return MHD_NO;
}

MHD_Result HttpServer::State::Begin(MHD_Connection* connection, std::string_view url,
                                    Request& request) {
  if (settings.web.tls && !ClientCertificateAccepted(connection, settings.web.tls->client_auth)) {
    return Queue(connection, MHD_HTTP_FORBIDDEN, "client certificate not accepted\n",
                 "text/plain; charset=utf-8");
  }
  if (url == settings.telemetry_path) {
    request.kind = Request::Kind::kMetrics;
  } else if (url == "/") {
    request.kind = Request::Kind::kLanding;
  }
  if (!settings.web.users.empty()) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection, &password);
    if (user != nullptr && password != nullptr) request.credentials.emplace(user, password);
    MHD_free(user);
    MHD_free(password);
  } else if (request.kind != Request::Kind::kMetrics) {
    request.answered = true;
    return Respond(connection, request);
  }
  MHD_suspend_connection(connection);
  worker->Submit(connection, &request);
  return MHD_YES;
}

MHD_Result HttpServer::State::Handle(MHD_Connection* connection, const char* url,
                                     const char* method, std::size_t* upload_size,
                                     void** request_slot) {
  // The first call has the head alone: the answer waits for the last, so that the server
  // knows the request has ended and may keep the connection for the next one.
  if (*request_slot == nullptr) {
    table.Busy(ConnectionFd(connection));
    *request_slot = new Request;
    const std::string_view verb(method);
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
      return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n",
                   "text/plain; charset=utf-8");
    }
    return MHD_YES;
  }
  auto& request = *static_cast<Request*>(*request_slot);
  // A GET with a body ends its connection rather than have it read: a body trickled byte by
  // byte would keep the connection busy.
  if (*upload_size != 0) return MHD_NO;
  if (!request.started) {
    request.started = true;
    return Begin(connection, url, request);
  }
  return request.answered ? Respond(connection, request) : MHD_YES;
}

Result<> HttpServer::State::StartDaemon() {
  unsigned flags =
      MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_CONNECTION_LIMIT, settings.max_connections + kAcceptBatch * 2, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, kBusyTimeoutSeconds, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&RequestCompleted), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ConnectionChanged), this},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogFromServer), nullptr},
  };
  if (const auto& tls = settings.web.tls) {
    flags |= MHD_USE_TLS;
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls->certificate_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls->key_pem.c_str())});
    if (!tls->priorities.empty()) {
      options.push_back(
          {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tls->priorities.c_str())});
    }
    if (!tls->client_ca_pem.empty() && tls->client_auth != ClientAuth::kNoClientCert) {
      options.push_back(
          {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls->client_ca_pem.c_str())});
    }
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &HandleRequest, this, MHD_OPTION_ARRAY,
                            options.data(), MHD_OPTION_END);
  if (daemon == nullptr) {
    return Fail(settings.web.tls ? "starting the HTTPS server: the certificate, key or client "
                                   "CAs were refused"
                                 : "starting the HTTP server");
  }
  return {};
}

void HttpServer::State::Shed(const std::vector<int>& fds) {
  // The server sees the end of the stream and closes the connection itself.
  for (const int fd : fds) shutdown(fd, SHUT_RDWR);
}

void HttpServer::State::Accept(int listener) {
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&address), &size,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: idle connections make room, the rest wait in the backlog.
      if (errno == EMFILE || errno == ENFILE) Shed(table.Expired(Clock::time_point::max()));
      return;
    }
    const ConnectionTable::Admission admission = table.Admit(fd, AddressKey(address), Clock::now());
    Shed(admission.shed);
    if (!admission.admitted) {
      close(fd);
      continue;
    }
    if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&address), size) != MHD_YES) {
      table.Closed(fd);  // the server has closed it
    }
  }
}

void HttpServer::State::Loop() {
  const int mhd_epoll = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  Clock::time_point next_sweep = Clock::now() + kSweepInterval;
  while (true) {
    MHD_UNSIGNED_LONG_LONG server_timeout = 0;
    // Rounded up: a wait cut to 0 ms short of the sweep would spin until it.
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(next_sweep - Clock::now(), Clock::duration::zero()));
    if (MHD_get_timeout(daemon, &server_timeout) == MHD_YES) {
      timeout = std::min(timeout, std::chrono::milliseconds(server_timeout));
    }
    epoll_event events[16];
    const int count = epoll_wait(epoll.get(), events, 16, static_cast<int>(timeout.count()));
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop.get()) return;
      if (fd == worker->wake_fd()) {
        for (MHD_Connection* connection : worker->TakeDone()) MHD_resume_connection(connection);
      } else if (fd != mhd_epoll) {
        Accept(fd);
      }
    }
    if (const Clock::time_point now = Clock::now(); now >= next_sweep) {
      Shed(table.Expired(now));
      next_sweep = now + kSweepInterval;
    }
    MHD_run(daemon);
  }
}

namespace {

Result<> Watch(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    return std::unexpected(SystemCallError("epoll_ctl", errno));
  }
  return {};
}

// Room for every connection the caps allow: the soft limit up to the hard one, as the
// runtimes of other exporters do by themselves.
void RaiseDescriptorLimit(int max_connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(max_connections) * 2 + kSpareDescriptors;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpSettings settings,
                                                      MetricSources sources) {
  RaiseDescriptorLimit(settings.max_connections);
  auto state = std::make_unique<State>(std::move(settings), std::move(sources));
  for (const ListenAddress& address : state->settings.addresses) {
    auto listener = ListenOn(address);
    if (!listener) return std::unexpected(listener.error());
    state->listeners.push_back(*std::move(listener));
  }
  state->epoll = FileDescriptor(epoll_create1(EPOLL_CLOEXEC));
  if (state->epoll.get() < 0) return std::unexpected(SystemCallError("epoll_create1", errno));
  auto stop = EventDescriptor();
  if (!stop) return std::unexpected(stop.error());
  state->stop = *std::move(stop);
  if (auto started = state->StartDaemon(); !started) return std::unexpected(started.error());
  const int mhd_epoll = MHD_get_daemon_info(state->daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  std::vector<int> watched = {state->stop.get(), state->worker->wake_fd(), mhd_epoll};
  for (const FileDescriptor& listener : state->listeners) watched.push_back(listener.get());
  for (const int fd : watched) {
    if (auto watching = Watch(state->epoll.get(), fd); !watching) {
      return std::unexpected(watching.error());
    }
  }
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

}  // namespace echoprobe::exporter
