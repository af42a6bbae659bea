/*
 * Runs a victoria-metrics child process on a loopback port picked at construction and talks to it
 * over HTTP. Start launches it and polls its health page; an export first flushes and then reads
 * the series back. Port and data directory belong to the object, so a server started again after a
 * stop has the same URL and the same directory.
 */
#include "support/victoria_metrics_server.hpp"

#include <httplib.h>

#include <stdexcept>

namespace skelmor::testing {

using namespace std::chrono_literals;

namespace {

httplib::Client clientOf(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  client.set_read_timeout(10s);
  return client;
}

}  // namespace

VictoriaMetricsServer::VictoriaMetricsServer()
    : dir_("skelmor-victoria-metrics"), port_(FreeLoopbackPort()) {}

VictoriaMetricsServer::~VictoriaMetricsServer() { Stop(); }

void VictoriaMetricsServer::Start(std::chrono::milliseconds timeout) {
  if (process_.Running()) return;
  process_ =
      ChildProcess({"victoria-metrics", "-httpListenAddr=127.0.0.1:" + std::to_string(port_),
                    "-storageDataPath=" + (dir_.Path() / "data").string(), "-loggerLevel=WARN"},
                   dir_.Path() / "victoria-metrics.log", dir_.Path());
  auto healthy = [this] {
    auto reply = clientOf(port_).Get("/health");
    return reply && reply->status == 200;
  };
  // The wait also ends when the process has exited, so a bad start fails at once and not after the
  // full timeout. The second Running() check tells that case from a healthy answer.
  if (!Eventually([&] { return !process_.Running() || healthy(); }, timeout, 50ms) ||
      !process_.Running()) {
    process_.Stop();
    throw std::runtime_error("victoria-metrics did not start:\n" + Log());
  }
}

void VictoriaMetricsServer::Stop() {
  if (process_.Pid() > 0) process_.Stop();
}

std::string VictoriaMetricsServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string VictoriaMetricsServer::Log() const {
  return ReadFile(dir_.Path() / "victoria-metrics.log");
}

std::string VictoriaMetricsServer::Export(std::string_view selector) {
  auto client = clientOf(port_);
  // Samples just written are not searchable until they are flushed; without this request the
  // export could miss them.
  auto flushed = client.Get("/internal/force_flush");
  if (!flushed || flushed->status != 200)
    throw std::runtime_error("victoria-metrics: flush failed");
  auto reply = client.Post("/api/v1/export", httplib::Params{{"match[]", std::string(selector)}});
  if (!reply || reply->status != 200) {
    throw std::runtime_error("victoria-metrics: export failed: " +
                             (reply ? reply->body : std::string()));
  }
  return reply->body;
}

}  // namespace skelmor::testing
