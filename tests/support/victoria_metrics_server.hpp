// A real VictoriaMetrics single node for write-path tests: a central store that speaks the line
// protocol on /write and /api/v2/write.
//
// Each server has its own data directory in a temporary directory and listens on a free loopback
// port (HTTP only; no self-scraping). Stop signals only the PID this object started. Not
// thread-safe: drive one server from one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/child_process.hpp"

namespace skelmor::testing {

class VictoriaMetricsServer {
 public:
  VictoriaMetricsServer();
  ~VictoriaMetricsServer();
  VictoriaMetricsServer(const VictoriaMetricsServer&) = delete;
  VictoriaMetricsServer& operator=(const VictoriaMetricsServer&) = delete;

  // Starts the server and waits until /health answers; throws std::runtime_error with its log
  // when it does not within `timeout`.
  void Start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM, then SIGKILL after a grace period; harmless when not running.
  void Stop();

  // "http://127.0.0.1:<port>"
  std::string Url() const;
  int Port() const { return port_; }
  std::string Log() const;

  // Makes every accepted sample searchable at once, then answers /api/v1/export for the series
  // selector (one JSON object per series and line); throws std::runtime_error when the server
  // does not answer 200.
  std::string Export(std::string_view selector);

 private:
  TempDir dir_;
  int port_;
  ChildProcess process_;
};

}  // namespace skelmor::testing
