/*
 * Tracks a connection through cycles, as flags under one mutex with a condition variable that
 * wakes waiters. Init opens a cycle, OnConnect and OnConnectionLost switch the connected flag, and
 * OnDone ends the cycle by requesting a stop on its stop source.
 */
#include "brixlib/conn_state.hpp"

namespace brix {

void ConnStateT::Init() {
  std::lock_guard lock(mu_);
  initialised_ = true;
  connected_ = false;
  // A stop request cannot be taken back, so each cycle needs a new source; tokens handed out
  // earlier stay with the old one.
  done_ = std::stop_source();
  onceConnected_ = false;
  onceDone_ = false;
  changed_.notify_all();
}

void ConnStateT::OnConnect() {
  std::lock_guard lock(mu_);
  if (onceConnected_) return;
  onceConnected_ = true;
  connected_ = true;
  changed_.notify_all();
}

void ConnStateT::OnDone() {
  std::lock_guard lock(mu_);
  if (!initialised_ || onceDone_) return;
  onceDone_ = true;
  done_.request_stop();
  connected_ = false;
  changed_.notify_all();
}

void ConnStateT::OnConnectionLost() {
  std::lock_guard lock(mu_);
  connected_ = false;
  // Lets the next OnConnect count again after a loss within the same cycle.
  onceConnected_ = false;
  changed_.notify_all();
}

bool ConnStateT::IsConnected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

bool ConnStateT::IsActive() const {
  std::lock_guard lock(mu_);
  return initialised_ && !onceDone_;
}

Result<void> ConnStateT::WaitConnected(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The `done` of the cycle we started waiting in: a stop ends the wait even if a new cycle
  // begins meanwhile.
  const std::stop_token done = done_.get_token();
  if (!changed_.wait_for(lock, timeout, [&] { return connected_ || done.stop_requested(); })) {
    return Fail(ErrorKind::Unreachable, "timeout");
  }
  if (connected_) return {};
  return Fail("connection_lost");
}

std::stop_token ConnStateT::DoneC() const {
  std::lock_guard lock(mu_);
  return done_.get_token();
}

}  // namespace brix
