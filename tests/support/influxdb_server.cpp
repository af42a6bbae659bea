/*
 * Writes a private influxd configuration, runs influxd as a child process and polls /ping over a
 * raw socket to learn when it is ready. The constructor only picks ports and writes the
 * configuration; no process exists until Start, and Stop or the destructor ends it. Every Start of
 * one object uses the same file, ports and directories. The test environment holds one such server
 * in a function-local static, filled by SetUp and emptied by TearDown.
 */
#include "support/influxdb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace skelmor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

InfluxdbServer::InfluxdbServer(bool authEnabled) : dir_("skelmor-influxd"), httpPort_(FreeLoopbackPort()) {
  do {
    // Nothing listens on either port yet, so the second draw could return the first port again.
    // influxd binds both, hence the redraw until they differ.
    rpcPort_ = FreeLoopbackPort();
  } while (rpcPort_ == httpPort_);
  const std::string dir = dir_.Path().string();
  configFile_ = dir_.Path() / "influxdb.conf";
  WriteFile(configFile_, "reporting-disabled = true\n"
                         "bind-address = \"127.0.0.1:" + std::to_string(rpcPort_) + "\"\n"
                         "[meta]\n"
                         "  dir = \"" + dir + "/meta\"\n"
                         "[data]\n"
                         "  dir = \"" + dir + "/data\"\n"
                         "  wal-dir = \"" + dir + "/wal\"\n"
                         "  query-log-enabled = false\n"
                         "[monitor]\n"
                         "  store-enabled = false\n"
                         "[subscriber]\n"
                         "  enabled = false\n"
                         "[http]\n"
                         "  enabled = true\n"
                         "  bind-address = \"127.0.0.1:" + std::to_string(httpPort_) + "\"\n"
                         "  auth-enabled = " + (authEnabled ? "true" : "false") + "\n"
                         "  log-enabled = false\n"
                         "[continuous_queries]\n"
                         "  log-enabled = false\n"
                         "  run-interval = \"1s\"\n"
                         "[logging]\n"
                         "  level = \"warn\"\n");
}

// Members are destroyed after this body, so influxd is stopped while its directory still exists.
InfluxdbServer::~InfluxdbServer() { Stop(); }

void InfluxdbServer::Start(std::chrono::milliseconds timeout) {
  if (process_.Running()) return;
  process_ = ChildProcess({"influxd", "run", "-config", configFile_.string()}, dir_.Path() / "influxd.log");
  // The wait also ends when the child exits, so a rejected configuration is reported at once
  // instead of after the full timeout. The second Running() test tells that case from a real
  // answer.
  if (!Eventually([this] { return PingInfluxdb(httpPort_) || !process_.Running(); }, timeout, 50ms) ||
      !process_.Running()) {
    process_.Stop();
    throw std::runtime_error("influxd did not start:\n" + Log());
  }
}

void InfluxdbServer::Stop() {
  if (process_.Pid() > 0) process_.Stop();
}

std::string InfluxdbServer::Url() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

std::string InfluxdbServer::Log() const { return ReadFile(dir_.Path() / "influxd.log"); }

bool PingInfluxdb(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // A server that accepts the connection but stays silent makes recv fail after two seconds, which
  // counts as not ready.
  timeval timeout{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    char reply[64] = {};
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the test binary.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      ssize_t n = ::recv(fd, reply, sizeof reply - 1, 0);
      // "HTTP/1.1 " takes nine bytes, so the status code is at offsets 9 to 11, and n > 12 ensures
      // that it has arrived.
      ok = n > 12 && std::string_view(reply, static_cast<size_t>(n)).substr(9, 3) == "204";
    }
  }
  ::close(fd);
  return ok;
}

namespace {
std::unique_ptr<InfluxdbServer>& sharedServer() {
  static std::unique_ptr<InfluxdbServer> server;
  return server;
}
}  // namespace

void InfluxdbEnvironment::SetUp() {
  sharedServer() = std::make_unique<InfluxdbServer>();
  sharedServer()->Start();
}

void InfluxdbEnvironment::TearDown() { sharedServer().reset(); }

InfluxdbServer& InfluxdbEnvironment::Server() {
  if (!sharedServer()) throw std::logic_error("InfluxdbEnvironment is not set up");
  return *sharedServer();
}

}  // namespace skelmor::testing
