// The one thread on which every Ticker of the process ticks.
//
// A ticker used to own a thread that slept between its ticks; a service with a timer per process,
// a disk check and a stall watch per bus connection then idled with a thread for each. Here one
// thread keeps every periodic entry in a table and runs the due one, so a ticker costs no thread.
// Entries tick one at a time: a slow tick delays the others, so ticks must be short.
//
// The thread starts with the first entry and lives until the process exits: the timer is never
// destroyed, so no static destructor runs after it (or on its own thread, when a tick ends the
// program). A child made by fork gets a fresh, empty timer: the parent's thread does not exist in
// the child, and neither do its ticks, as with the threads tickers used to own.
//
// Thread-safe. Locks: mu_ guards the table, running_ and the thread's start; never held while a
// tick runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace brix::detail {

class SharedTimer {
 public:
  using Tick = std::function<bool()>;

  // The process's timer (after a fork, the child's own).
  static SharedTimer& Instance();

  // Calls `tick` every `period` from now until Remove, or until `tick` returns false. A tick that
  // falls due while others run is taken late, and the next one is planned a period after that
  // rather than bunched. Returns the entry's id, never 0, unique in the process.
  std::uint64_t Add(std::chrono::nanoseconds period, Tick tick);
  // Removes the entry: no tick starts after this call. Unless called on the timer thread (from a
  // tick, its own or another's), waits for a tick of the entry under way to return. Unknown or
  // removed ids do nothing.
  void Remove(std::uint64_t id);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::chrono::nanoseconds period;
    Clock::time_point next;
    // Shared with the timer thread while it runs: a tick may remove its own entry.
    std::shared_ptr<const Tick> tick;
  };

  SharedTimer() = default;
  static void renewInChild();
  void run();

  std::mutex mu_;
  std::condition_variable changed_;         // a new entry: the timer thread plans again
  std::condition_variable tickEnded_;       // running_ went back to 0
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::uint64_t running_ = 0;               // id of the tick under way, 0: none; guarded by mu_
  std::thread::id threadID_;                // guarded by mu_
  // Never joined nor destroyed: the thread ends with the process.
  std::thread* thread_ = nullptr;  // guarded by mu_
};

}  // namespace brix::detail
