/*
 * Provides waits that a stop request can cut short, a periodic loop that occupies the calling
 * thread, and a Ticker that registers its work with the process's shared timer instead.
 */
#include "brixlib/task.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "shared_timer.hpp"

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
    // Missed ticks are dropped, not made up: with a period of 10, a tick running from 10 to 35 is
    // followed by one at 35 and the next at 45.
    if (const Clock::time_point now = Clock::now(); next < now) next = now + period;
    if (!tick()) return;
  }
}

Ticker::Ticker(std::chrono::nanoseconds period, std::function<bool()> tick)
    : id_(detail::SharedTimer::Instance().Add(period, std::move(tick))) {}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    // The own registration is removed before the other's is taken over; the source is left with 0,
    // which makes its Stop do nothing.
    Stop();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Ticker::Stop() {
  if (id_ == 0) return;
  detail::SharedTimer::Instance().Remove(std::exchange(id_, 0));
}

}  // namespace brix
