// The periodic timer of the pipeline's tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace skelmor::pipeline::aggregation {

// Calls `tick` every `period` on the caller's thread until `stop` is requested or `tick` returns
// false. Like a hardware ticker, a tick that could not be taken in time is dropped rather than
// bunched; the stop request ends a wait at once.
template <class Tick>
void RunTicker(std::stop_token stop, std::chrono::nanoseconds period, Tick&& tick) {
  std::mutex mu;
  std::condition_variable_any wake;
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    next += period;
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
    if (!tick()) return;
  }
}

}  // namespace skelmor::pipeline::aggregation
