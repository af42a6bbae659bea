// Pauses and periodic ticks for long-running tasks, both ended at once by a stop request.
//
// Every long wait of the system (retry pauses, connect back-off, the flush and aggregation
// periods) is a wait on a stop token, so whoever stops a task never sits out the rest of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

namespace brix {

// Sleeps for `duration` unless a stop is requested on `stop` first, which ends the sleep at once.
// True after the whole duration; false when stopped (also when the request came before the call).
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds duration);

// Calls `tick` every `period` on the calling thread until a stop is requested or `tick` returns
// false. Like a hardware timer, a tick that could not be taken in time is dropped rather than
// bunched; a stop request wins over a tick that is due.
void RunEvery(std::stop_token stop, std::chrono::nanoseconds period,
              const std::function<bool()>& tick);

// Calls `tick` every `period` until it is stopped or destroyed, or until `tick` returns false,
// with RunEvery's rules: a tick that could not be taken in time is dropped rather than bunched,
// and a stop wins over a tick that is due. A default-made Ticker runs nothing; assigning `{}` to
// a Ticker stops it.
//
// Every Ticker of the process ticks on one shared timer thread, one tick at a time: a Ticker costs
// no thread of its own, but a slow tick delays every other one. Ticks must therefore be short (a
// hand-off to a queue, one statvfs, a look at a counter); anything that may wait belongs on a task
// of its own. The shared thread starts with the first Ticker and lives until the process exits.
class Ticker {
 public:
  Ticker() = default;
  Ticker(std::chrono::nanoseconds period, std::function<bool()> tick);
  ~Ticker() { Stop(); }
  Ticker(Ticker&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  // Stops this Ticker first.
  Ticker& operator=(Ticker&& other) noexcept;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ends the ticks and waits for a tick under way to return, so that what the tick uses may go
  // once Stop has returned. Repeating it does nothing. From inside a tick (of this Ticker or of
  // another) it does not wait: no other tick runs then, and the tick's own function stays alive
  // until it returns.
  void Stop();
  // True from the start until Stop (also after `tick` ended the task by returning false).
  bool Running() const { return id_ != 0; }

 private:
  std::uint64_t id_ = 0;  // the shared timer's entry; 0: none
};

}  // namespace brix
