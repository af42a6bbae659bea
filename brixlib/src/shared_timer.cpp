#include "shared_timer.hpp"

#include <pthread.h>

#include <atomic>
#include <utility>

namespace brix::detail {

namespace {

std::atomic<SharedTimer*> processTimer{nullptr};
// Process-wide, and not restarted in a fork child: an id the child inherited in a Ticker never
// names one of the child's own entries.
std::atomic<std::uint64_t> lastTimerEntryID{0};

}  // namespace

SharedTimer& SharedTimer::Instance() {
  static std::once_flag created;
  std::call_once(created, [] {
    processTimer.store(new SharedTimer);
    ::pthread_atfork(nullptr, nullptr, &SharedTimer::renewInChild);
  });
  return *processTimer.load(std::memory_order_acquire);
}

void SharedTimer::renewInChild() {
  // The parent's timer is left as it is: its lock may have been held by a thread that the child
  // does not have.
  processTimer.store(new SharedTimer);
}

std::uint64_t SharedTimer::Add(std::chrono::nanoseconds period, Tick tick) {
  const std::uint64_t id = lastTimerEntryID.fetch_add(1) + 1;
  {
    std::lock_guard lock(mu_);
    entries_.emplace(
        id, Entry{period, Clock::now() + period, std::make_shared<const Tick>(std::move(tick))});
    if (thread_ == nullptr) {
      thread_ = new std::thread([this] { run(); });
      threadID_ = thread_->get_id();
    }
  }
  changed_.notify_one();
  return id;
}

void SharedTimer::Remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  entries_.erase(id);
  // On the timer thread no other tick is under way, and a tick that removes its own entry must
  // not wait for itself.
  if (std::this_thread::get_id() == threadID_) return;
  tickEnded_.wait(lock, [&] { return running_ != id; });
}

void SharedTimer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto due = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (due == entries_.end() || it->second.next < due->second.next) due = it;
    }
    if (due == entries_.end()) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < due->second.next) {
      // Woken early by a new entry, which may be due sooner; a removed one is just passed over.
      // The wait keeps its own copy of the time: Remove may erase the entry meanwhile.
      const Clock::time_point next = due->second.next;
      changed_.wait_until(lock, next);
      continue;
    }
    const std::uint64_t id = due->first;
    Entry& entry = due->second;
    entry.next += entry.period;
    if (const Clock::time_point now = Clock::now(); entry.next < now)
      entry.next = now + entry.period;
    std::shared_ptr<const Tick> tick = entry.tick;
    running_ = id;
    lock.unlock();
    const bool again = (*tick)();
    // What the tick holds goes before Remove may return: its owner may be going away.
    tick.reset();
    lock.lock();
    running_ = 0;
    if (!again) entries_.erase(id);
    tickEnded_.notify_all();
  }
}

}  // namespace brix::detail
