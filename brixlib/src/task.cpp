#include "brixlib/task.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace brix {

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds duration) {
  // Nothing ever notifies this condition variable: only the stop request or the time wakes it.
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void RunEvery(std::stop_token stop, std::chrono::nanoseconds period,
              const std::function<bool()>& tick) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    if (!SleepFor(stop, next - Clock::now())) return;
    next += period;
    if (const Clock::time_point now = Clock::now(); next < now) next = now + period;
    if (!tick()) return;
  }
}

Ticker::Ticker(std::chrono::nanoseconds period, std::function<bool()> tick)
    : task_([period, tick = std::move(tick)](std::stop_token stop) {
        RunEvery(std::move(stop), period, tick);
      }) {}

void Ticker::Stop() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

}  // namespace brix
