/*
 * Runs a mosquitto child process on a loopback port that is picked once, at construction, and
 * written into the configuration file. Start launches the process and blocks until the port
 * accepts connections; stopping, pausing and resuming act on that same process, and its log is
 * read back from the file that Start names.
 */
#include "support/mosquitto_broker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <utility>

namespace skelmor::testing {

using namespace std::chrono_literals;

MosquittoBroker::MosquittoBroker(std::string extraConfig)
    : dir_("skelmor-mosquitto"),
      port_(FreeLoopbackPort()),
      configFile_(dir_.Path() / "mosquitto.conf") {
  // extraConfig follows the listener line, so listener options in it apply to this listener until
  // it opens another one.
  WriteFile(configFile_, fmt::format("listener {} 127.0.0.1\n"
                                     "allow_anonymous true\n"
                                     "persistence false\n"
                                     "{}\n",
                                     port_, extraConfig));
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

void MosquittoBroker::Start() {
  if (Running()) return;
  process_ = ChildProcess({"mosquitto", "-c", configFile_.string()}, dir_.Path() / "mosquitto.log");
  if (!WaitForPort(port_, 10s)) {
    // The child is stopped before the throw, so a failed start leaves no process behind.
    process_.Stop(2s);
    throw std::runtime_error(fmt::format("mosquitto did not start on port {}:\n{}", port_, Log()));
  }
}

void MosquittoBroker::Stop() {
  if (process_.Pid() > 0) process_.Stop(5s);
}

void MosquittoBroker::Restart() {
  Stop();
  Start();
}

void MosquittoBroker::Pause() { process_.Signal(SIGSTOP); }

void MosquittoBroker::Resume() { process_.Signal(SIGCONT); }

bool MosquittoBroker::Running() { return process_.Running(); }

std::string MosquittoBroker::Uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

std::string MosquittoBroker::Log() const { return ReadFile(dir_.Path() / "mosquitto.log"); }

}  // namespace skelmor::testing
