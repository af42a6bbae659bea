// A bounded multi-producer multi-consumer queue with an explicit overflow policy per call.
//
// Producers choose how to meet a full queue: TryPush fails at once (used on the MQTT callback,
// which must never block), PushFor waits up to a timeout, PushEvictingOldest drops the oldest
// item instead (a writer's backlog that must stay bounded without holding up its producers).
// Consumers block in Pop until an item arrives, the queue is closed, or their stop token is
// triggered, or take everything waiting at once with PopAll. After Close, pushes fail and
// consumers drain what is left before getting nullopt.
//
// A push wakes a consumer only when one is waiting, and a pop a producer only when one is
// waiting: a busy consumer costs its producers no wake-up call per item.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace brix {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds the item if there is room; never blocks.
  bool TryPush(T item) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      wake = popWaiters_ > 0;
    }
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Adds the item, making room by removing the oldest one when the queue is full; never blocks.
  // Returns what did not stay: nothing, the removed oldest item, or, when the queue is closed,
  // the item itself.
  std::optional<T> PushEvictingOldest(T item) {
    std::optional<T> evicted;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return item;
      if (items_.size() >= capacity_ && !items_.empty()) {
        evicted.emplace(std::move(items_.front()));
        items_.pop_front();
      }
      items_.push_back(std::move(item));
      wake = popWaiters_ > 0;
    }
    if (wake) notEmpty_.notify_one();
    return evicted;
  }

  // Waits up to `timeout` for room. False on timeout or when the queue is closed.
  template <typename Rep, typename Period>
  bool PushFor(T item, std::chrono::duration<Rep, Period> timeout) {
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      ++pushWaiters_;
      const bool room =
          notFull_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; });
      --pushWaiters_;
      if (!room || closed_) return false;
      items_.push_back(std::move(item));
      wake = popWaiters_ > 0;
    }
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Blocks until an item arrives; nullopt when the queue is closed and empty or `stop` fires.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    waitForItems(lock, stop);
    return takeLocked(lock);
  }

  // Like Pop, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!closed_ && items_.empty() && !interrupted_) {
      ++popWaiters_;
      notEmpty_.wait_for(lock, stop, timeout,
                         [&] { return closed_ || !items_.empty() || interrupted_; });
      --popWaiters_;
    }
    interrupted_ = false;
    return takeLocked(lock);
  }

  // Blocks like Pop, then moves every waiting item, oldest first, into `out` (emptied first)
  // under one lock. False when the queue is closed and empty or `stop` fires with nothing taken.
  bool PopAll(std::deque<T>& out, std::stop_token stop = {}) {
    out.clear();
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      waitForItems(lock, stop);
      if (items_.empty()) return false;
      items_.swap(out);
      wake = pushWaiters_ > 0;
    }
    if (wake) notFull_.notify_all();
    return true;
  }

  // Makes the consumer waiting in Pop, PopFor or PopAll (or the next one to call them) return to
  // its caller once with what is waiting: nothing (nullopt, false) when the queue is empty. A
  // consumer that also acts on events other than items learns of them without a second wait.
  void Interrupt() {
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    notEmpty_.notify_all();
  }

  // Wakes every waiter; later pushes fail, pops drain the remaining items.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const {
    std::lock_guard lock(mu_);
    return capacity_;
  }
  // Changes the capacity; items beyond a smaller one stay until taken.
  void SetCapacity(std::size_t capacity) {
    {
      std::lock_guard lock(mu_);
      capacity_ = capacity;
    }
    notFull_.notify_all();
  }

 private:
  void waitForItems(std::unique_lock<std::mutex>& lock, std::stop_token& stop) {
    if (!closed_ && items_.empty() && !interrupted_) {
      ++popWaiters_;
      notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty() || interrupted_; });
      --popWaiters_;
    }
    interrupted_ = false;
  }

  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    const bool wake = pushWaiters_ > 0;
    lock.unlock();
    if (wake) notFull_.notify_one();
    return item;
  }

  std::size_t capacity_;  // guarded by mu_
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;  // guarded by mu_
  std::condition_variable_any notFull_;   // guarded by mu_
  std::deque<T> items_;                   // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  bool interrupted_ = false;              // until a consumer returns; guarded by mu_
  std::size_t popWaiters_ = 0;            // consumers asleep in notEmpty_; guarded by mu_
  std::size_t pushWaiters_ = 0;           // producers asleep in notFull_; guarded by mu_
};

}  // namespace brix
