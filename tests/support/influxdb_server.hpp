// A real InfluxDB 1.x server (influxd) for integration tests and benchmarks.
//
// Each server has its own configuration file, meta, data and WAL directories in a temporary
// directory, and listens on loopback only: HTTP on one free port, the RPC bind address on
// another. Usage reporting, the internal monitor store, subscriptions and query logging are off;
// continuous queries run every second. Stop signals only the PID this object started. Not
// thread-safe: drive one server from one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace skelmor::testing {

class InfluxdbServer {
 public:
  // `authEnabled` turns on HTTP authentication; the first user must then be created as an
  // admin (CREATE USER ... WITH ALL PRIVILEGES), which the server allows without credentials.
  explicit InfluxdbServer(bool authEnabled = false);
  ~InfluxdbServer();
  InfluxdbServer(const InfluxdbServer&) = delete;
  InfluxdbServer& operator=(const InfluxdbServer&) = delete;

  // Starts influxd and waits until /ping answers; throws std::runtime_error with the server's
  // log when it does not within `timeout`.
  void Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // SIGTERM, then SIGKILL after a grace period; harmless when not running.
  void Stop();

  int HttpPort() const { return httpPort_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;
  const std::filesystem::path& Dir() const { return dir_.Path(); }
  std::string Log() const;

 private:
  TempDir dir_;
  int httpPort_;
  int rpcPort_;
  std::filesystem::path configFile_;
  ChildProcess process_;
};

// True when GET /ping on 127.0.0.1:port answers 204.
bool PingInfluxdb(int port);

// One server for a whole test binary: register it with
//   static auto* const kInfluxdb = ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);
// and reach it from tests through InfluxdbEnvironment::Server().
class InfluxdbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static InfluxdbServer& Server();
};

}  // namespace skelmor::testing
