#pragma once

#include <prometheus/collectable.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "exporter/listen_address.h"
#include "exporter/web_config.h"

namespace echoprobe::exporter {

// How long a connection may wait before its request head is in (from its accept, or from its
// last response), TLS handshake included: a scraper sends it at once, an idle socket is shed.
inline constexpr std::chrono::milliseconds kHeadDeadline{5000};

// What the HTTP side serves and how.
struct HttpSettings {
  std::vector<ListenAddress> addresses;
  std::string telemetry_path;
  WebConfig web;
  int max_connections = 0;
  int max_connections_per_address = 0;
  std::chrono::milliseconds head_deadline = kHeadDeadline;
};

// Where the metrics come from: each is collected for every scrape.
using MetricSources = std::vector<std::shared_ptr<const prometheus::Collectable>>;

// The metrics over HTTP (or HTTPS), from one thread that waits in epoll and never blocks:
// connections are taken and answered there, while the body of a scrape is rendered and
// passwords are checked on a second thread. Stops with the object.
class HttpServer {
 public:
  // Listens on every address (an error names the first that failed) and starts serving.
  static Result<std::unique_ptr<HttpServer>> Start(HttpSettings settings, MetricSources sources);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// The exposition text of `sources`, as one scrape sees it.
std::string RenderMetrics(const MetricSources& sources);

// The landing page at "/": what this is, and a link to `telemetry_path`.
std::string LandingPage(const std::string& telemetry_path);

}  // namespace echoprobe::exporter
