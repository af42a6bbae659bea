// The service's stop signals, SIGINT and SIGTERM, watched from the first moment of start-up.
//
// Created first in the main sequence, before any other thread starts: it blocks both signals,
// so every later thread inherits the mask, and takes them on a task of its own. The first one is
// logged ("Received signal terminated") and requests stop through Token(); the main sequence
// checks it between the phases of start-up and hands it to the long waits (the bus connections'
// connect attempts), so a stop never waits for start-up to finish. Later signals are not
// listened to.
//
// Last resort: from the signal on, the orderly stop has `grace` to end the process. When a wait
// that cannot be cut short holds it longer, the task logs the stop banner (through `stopBanner`,
// which must log it once only) and ends the process with status 0.
//
// Thread-safe. Destroying it ends the task; the signals stay blocked.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace skelmor::service {

class StopSignals {
 public:
  StopSignals(std::chrono::milliseconds grace, std::function<void()> stopBanner);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Requested by the first stop signal.
  std::stop_token Token() const { return stop_.get_token(); }
  bool StopRequested() const { return stop_.stop_requested(); }
  // Waits until a stop is requested or `timeout` has passed; true when requested.
  bool WaitFor(std::chrono::milliseconds timeout);
  // Waits until a stop is requested.
  void Wait();

 private:
  void run(std::stop_token ended);

  const std::chrono::milliseconds grace_;
  const std::function<void()> stopBanner_;
  sigset_t signals_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable_any changed_;  // a stop request, or the end of the task
  std::jthread task_;                    // last: it uses everything above
};

// The name of a stop signal as the system prints it: "interrupt", "terminated".
const char* SignalName(int sig);

}  // namespace skelmor::service
