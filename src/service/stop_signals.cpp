#include "service/stop_signals.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "brixlib/log.hpp"

namespace skelmor::service {

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

StopSignals::StopSignals(std::chrono::milliseconds grace, std::function<void()> stopBanner)
    : grace_(grace), stopBanner_(std::move(stopBanner)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  task_ = std::jthread([this](std::stop_token ended) { run(ended); });
}

StopSignals::~StopSignals() {
  task_.request_stop();
  // A task still waiting for a signal gets one of its own; a task in its last-resort wait is
  // woken by the stop request.
  if (!stop_.stop_requested()) pthread_kill(task_.native_handle(), SIGTERM);
  task_.join();
}

bool StopSignals::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, Token(), timeout, [] { return false; });
  return StopRequested();
}

void StopSignals::Wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, Token(), [] { return false; });
}

void StopSignals::run(std::stop_token ended) {
  int sig = 0;
  if (sigwait(&signals_, &sig) != 0 || ended.stop_requested()) return;
  brix::log::Info("Received signal {}", SignalName(sig));
  stop_.request_stop();

  std::unique_lock lock(mu_);
  changed_.wait_for(lock, ended, grace_, [] { return false; });
  if (ended.stop_requested()) return;
  // The orderly stop is stuck in a wait that nothing can cut short: the stop ends here.
  stopBanner_();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace skelmor::service
