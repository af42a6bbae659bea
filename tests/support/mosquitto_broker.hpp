// A real Mosquitto broker for integration tests.
//
// Each broker has its own configuration in a temporary directory and listens on a free loopback
// port: `listener <port> 127.0.0.1`, anonymous access, no persistence. Start, Stop and Restart
// keep the same port, so a client configured with Uri() reconnects to the restarted broker. Stop
// signals only the PID this object started. Not thread-safe: drive one broker from one thread.
#pragma once

#include <filesystem>
#include <string>

#include "support/child_process.hpp"

namespace skelmor::testing {

class MosquittoBroker {
 public:
  // `extraConfig` is appended to the configuration file as it stands (ACLs, a second listener,
  // queue limits). The broker is not started yet.
  explicit MosquittoBroker(std::string extraConfig = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker and waits until it accepts connections; throws std::runtime_error with the
  // broker's log when it does not come up within 10 s.
  void Start();
  // Stops the broker (SIGTERM, then SIGKILL after a grace period); harmless when not running.
  void Stop();
  void Restart();
  // Freezes the broker (SIGSTOP) so that connections stay open but nothing is answered, and
  // lets it go on (SIGCONT).
  void Pause();
  void Resume();
  bool Running();

  int Port() const { return port_; }
  // "tcp://127.0.0.1:<port>"
  std::string Uri() const;
  // The broker's own directory: configuration, log, and room for files the test adds.
  const std::filesystem::path& Dir() const { return dir_.Path(); }
  std::string Log() const;

 private:
  TempDir dir_;
  int port_;
  std::filesystem::path configFile_;
  ChildProcess process_;
};

}  // namespace skelmor::testing
