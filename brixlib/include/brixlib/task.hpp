// Pauses and periodic ticks for long-running tasks, both ended at once by a stop request.
//
// Every long wait of the system (retry pauses, connect back-off, the flush and aggregation
// periods) is a wait on a stop token, so whoever stops a task never sits out the rest of it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace brix {

// Sleeps for `duration` unless a stop is requested on `stop` first, which ends the sleep at once.
// True after the whole duration; false when stopped (also when the request came before the call).
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds duration);

// Calls `tick` every `period` on the calling thread until a stop is requested or `tick` returns
// false. Like a hardware timer, a tick that could not be taken in time is dropped rather than
// bunched; a stop request wins over a tick that is due.
void RunEvery(std::stop_token stop, std::chrono::nanoseconds period,
              const std::function<bool()>& tick);

// A task that runs RunEvery(period, tick) on a thread of its own until it is stopped or
// destroyed. A default-made Ticker runs nothing; assigning `{}` to a Ticker stops it.
class Ticker {
 public:
  Ticker() = default;
  Ticker(std::chrono::nanoseconds period, std::function<bool()> tick);

  // Ends the ticks and waits for a tick under way to return. Repeating it does nothing; a tick
  // must not call it on its own Ticker.
  void Stop();
  // True from the start until Stop (also after `tick` ended the task by returning false).
  bool Running() const { return task_.joinable(); }

 private:
  std::jthread task_;
};

}  // namespace brix
