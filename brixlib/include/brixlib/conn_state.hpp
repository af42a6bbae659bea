// Connection state of one transport: the `connected` and `done` signals of the current
// start/stop cycle.
//
// `connected` is raised while the client is connected and its subscriptions are restored; it
// drops on a connection loss and is raised again by the next on-connect step. `done` is raised
// once when the transport is stopped; it is a stop token, so the incoming task can wait for a
// message or `done` in one call. Each signal is raised at most once per cycle (until Init, or,
// for `connected`, until a connection loss), so a late on-connect after a stop raises nothing.
//
// Thread-safe: every operation takes `mu_`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "brixlib/error.hpp"

namespace brix {

class ConnStateT {
 public:
  // Starts a new cycle: fresh, unraised `connected` and `done`; both once-guards reset.
  void Init();
  // Raises `connected`, only the first time in the cycle (or since the last connection loss).
  void OnConnect();
  // Raises `done` (once) and lowers `connected`. Does nothing before the first Init.
  void OnDone();
  // Lowers `connected` and resets its once-guard so the next OnConnect raises it again.
  void OnConnectionLost();

  bool IsConnected() const;
  // True between Init and OnDone.
  bool IsActive() const;
  // Waits for the first of: `connected` raised (success), `done` raised ("connection_lost"),
  // the timeout ("timeout").
  [[nodiscard]] Result<void> WaitConnected(std::chrono::milliseconds timeout) const;
  // The current cycle's `done` signal; never raised before the first Init.
  std::stop_token DoneC() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // notified on every change, under mu_
  bool initialised_ = false;                 // guarded by mu_
  bool connected_ = false;                   // guarded by mu_
  std::stop_source done_{std::nostopstate};  // guarded by mu_
  bool onceConnected_ = false;               // guarded by mu_
  bool onceDone_ = false;                    // guarded by mu_
};

}  // namespace brix
