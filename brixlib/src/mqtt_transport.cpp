// Creating, starting and stopping a transport; the client callbacks.
#include "brixlib/mqtt_transport.hpp"

#include <mqtt/async_client.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <utility>

#include "brixlib/log.hpp"
#include "brixlib/task.hpp"
#include "mqtt_transport_internal.hpp"

namespace brix {

namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAlive = 30s;
constexpr auto kConnectTimeout = 30s;
constexpr auto kMinReconnectInterval = 1s;
constexpr auto kMaxReconnectInterval = 10min;
// How long the incoming task waits for the disconnect to finish beyond the quiesce time.
constexpr auto kDisconnectGrace = 1s;
// Waits for the broker in slices: the connect attempts and the re-subscription after a connect,
// so that a stop ends them.
constexpr std::chrono::milliseconds kWaitSlice = 100ms;
// The stall watch looks this many times per stall period.
constexpr int kStallChecksPerPeriod = 10;

bool isTlsURI(std::string_view uri) {
  return uri.starts_with("ssl://") || uri.starts_with("mqtts://") || uri.starts_with("wss://");
}

}  // namespace

TransportSetup CancelStartOn(std::stop_token cancel, TransportSetup then) {
  return [cancel = std::move(cancel), then = std::move(then)](MqttTransport& transport) {
    transport.SetStartCancel(cancel);
    if (then) then(transport);
  };
}

Result<std::unique_ptr<MqttTransport>> NewMqttTransport(std::string serverURI, std::string clientID,
                                                        std::string username, std::string password,
                                                        bool cleanSession, std::uint8_t subQos,
                                                        std::uint8_t pubQos,
                                                        ErrorHandler errorHandler) {
  // Checked here, where every connection of the service is made, so no user of the transport
  // meets the broker's unhelpful refusal instead. The password itself is never part of the error.
  if (username.empty() && !password.empty()) {
    return Fail(Error(std::string(kPasswordWithoutUserName)));
  }
  try {
    return std::unique_ptr<MqttTransport>(new MqttTransport(
        std::move(serverURI), std::move(clientID), std::move(username), std::move(password),
        cleanSession, subQos, pubQos, std::move(errorHandler)));
  } catch (const mqtt::exception& e) {
    return Fail(detail::PahoError(e));
  }
}

MqttTransport::MqttTransport(std::string serverURI, std::string clientID, std::string username,
                             std::string password, bool cleanSession, std::uint8_t subQos,
                             std::uint8_t pubQos, ErrorHandler errorHandler)
    : clientID_(std::move(clientID)),
      serverURI_(std::move(serverURI)),
      username_(std::move(username)),
      password_(std::move(password)),
      cleanSession_(cleanSession),
      // No persistence: with clean sessions there is nothing worth keeping across restarts.
      client_(std::make_unique<mqtt::async_client>(serverURI_, clientID_, nullptr)),
      subQos_(subQos),
      pubQos_(pubQos),
      errorHandler_(std::move(errorHandler)) {
  // The client delivers messages one at a time, in arrival order, on its own thread.
  client_->set_message_callback(
      [this](mqtt::const_message_ptr msg) { onMessageArrived(std::move(msg)); });
  client_->set_connected_handler([this](const std::string&) { onConnected(); });
  client_->set_connection_lost_handler(
      [this](const std::string& cause) { onConnectionLost(cause); });
  // Called before every reconnect attempt.
  client_->set_update_connection_handler([this](mqtt::connect_data&) {
    logNotification("connecting");
    noteSocketsBeforeConnect();
    return false;  // keep the connect data as it is
  });
}

MqttTransport::~MqttTransport() {
  Stop();
  try {
    client_->disable_callbacks();
  } catch (const mqtt::exception&) {
    // Still reconnecting in the background; destroying the client ends that too.
  }
  client_.reset();
}

void MqttTransport::SetMessageHandler(MessageHandler handler) { msgHandler_ = std::move(handler); }

mqtt::connect_options MqttTransport::connectOptions() const {
  // The client has no separate ping, dial or write timeouts: the keep-alive covers a silent
  // broker and the connect timeout covers dialling and the handshake.
  mqtt::connect_options_builder builder;
  builder.clean_session(cleanSession_)
      .keep_alive_interval(kKeepAlive)
      .connect_timeout(kConnectTimeout)
      .automatic_reconnect(kMinReconnectInterval, kMaxReconnectInterval);
  if (!username_.empty()) builder.user_name(username_);
  if (!password_.empty()) builder.password(password_);
  if (isTlsURI(serverURI_)) {
    // The system's trust store, and the broker's name checked against its certificate.
    builder.ssl(mqtt::ssl_options_builder().enable_server_cert_auth(true).verify(true).finalize());
  }
  return builder.finalize();
}

Result<void> MqttTransport::Start(std::chrono::milliseconds timeout) {
  const bool active = connState_.IsActive();
  {
    std::jthread ended;
    {
      std::lock_guard lock(taskLock_);
      if (incomingTask_.joinable()) {
        if (active) return Fail("transport already started");
        // Stopped from its own handler or by the stuck-queue handling: it ends by itself.
        ended = std::move(incomingTask_);
      }
    }
  }
  selfStopped_.store(false);
  connState_.Init();
  // Messages left from the previous run belong to a session that is gone.
  while (mainQueue_.PopFor(0ms)) {
  }
  mainQueueOverflowCnt_.store(0);
  batchLeft_.store(0);
  stuckReported_.store(false);
  std::chrono::milliseconds stallPeriod;
  {
    std::lock_guard lock(controlLock_);
    fullSince_.reset();
    unreportedDrops_ = 0;
    connectPending_ = false;
    intakeOpen_ = false;
    stallPeriod = stallPeriod_;
  }

  const std::stop_token done = connState_.DoneC();
  // Started first: the connect that follows is answered by the task's on-connect step.
  {
    auto begun = std::make_shared<std::latch>(1);
    std::lock_guard lock(taskLock_);
    incomingTask_ = std::jthread([this, done, begun] {
      begun->count_down();
      runIncoming(done);
    });
    begun->wait();
  }
  // A cancel request raises `done` as Stop does, until this Start has decided its outcome.
  using CancelCallback = std::stop_callback<std::function<void()>>;
  std::optional<CancelCallback> cancel;
  cancel.emplace(startCancel_, [this] { connState_.OnDone(); });
  const Clock::time_point deadline =
      startTimeLimit_.count() > 0 ? Clock::now() + startTimeLimit_ : Clock::time_point::max();
  // `timeout`, cut to what is left of the time limit.
  auto waitFor = [&] {
    return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), 0ms,
                      timeout);
  };

  mqtt::token_ptr pending;
  std::optional<Error> lastErr;
  for (int i = 1; i <= startFailRetryCount_; ++i) {
    if (done.stop_requested()) {
      lastErr = Error("connection_lost");
      break;
    }
    if (i > 1) {
      const auto pause = connectPauseUnit_ * (i * i);
      if (Clock::now() + pause >= deadline) break;  // the last error stands
      if (!SleepFor(done, pause)) {
        lastErr = Error("connection_lost");
        break;
      }
      log::Warn("[brixlib] MQTT connect failed {}/{} err: {}", i, startFailRetryCount_, *lastErr);
    }
    auto attempt = connectAttempt(pending, waitFor(), done);
    if (attempt) {
      lastErr.reset();
      break;
    }
    lastErr = attempt.error();
  }
  if (!lastErr) {
    if (auto connected = connState_.WaitConnected(waitFor()); !connected) {
      lastErr = connected.error();
    }
  }
  // A cancel that came while the connection was made still fails this Start: the caller asked to
  // stop, and an incoming task started on a raised `done` would disconnect beneath the caller's
  // next subscribe. From here on a cancel no longer reaches this transport.
  cancel.reset();
  if (!lastErr && done.stop_requested()) lastErr = Error("connection_lost");
  if (lastErr) {
    // Nothing may stay connected (or connect later) on behalf of a failed start: the task
    // disconnects as it ends.
    connState_.OnDone();
    endIncomingTask();
    return Fail(*lastErr);
  }

  {
    std::lock_guard lock(controlLock_);
    intakeOpen_ = true;
  }
  intakeWake_.notify_all();
  const auto watchPeriod = std::max<std::chrono::milliseconds>(stallPeriod / kStallChecksPerPeriod,
                                                               std::chrono::milliseconds(1));
  std::lock_guard lock(taskLock_);
  // The watchdog of the incoming task, on the timer: a stuck task cannot judge itself, and the
  // callback side alone would notice a stall only at the next drop, which may never come once
  // the publishers stop. Ends itself once it has reported a stuck queue.
  stallWatch_ = Ticker(watchPeriod, [this] { return !checkStall(Clock::now()); });
  return {};
}

Result<void> MqttTransport::connectAttempt(mqtt::token_ptr& pending,
                                           std::chrono::milliseconds timeout,
                                           const std::stop_token& done) {
  try {
    // A connect that outlived the previous attempt's wait is still the client's attempt: wait
    // for it again rather than starting a second one beside it.
    if (!pending || pending->is_complete()) {
      noteSocketsBeforeConnect();
      pending = client_->connect(connectOptions());
    }
    // In slices, so that a stop does not wait for a broker that never answers.
    const Clock::time_point end = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      if (pending->wait_for(std::clamp(left, 0ms, kWaitSlice))) break;
      if (done.stop_requested()) return Fail("connection_lost");
      if (Clock::now() >= end) return Fail(ErrorKind::Unreachable, "timeout");
    }
    return {};
  } catch (const mqtt::exception& e) {
    pending.reset();
    logNotification("connection_failed");
    return Fail(detail::PahoError(e));
  }
}

void MqttTransport::Stop() {
  log::Debug("[brixlib] Stop connection");
  connState_.OnDone();
  endIncomingTask();
  log::Debug("[brixlib] Connection stopped");
}

void MqttTransport::endIncomingTask() {
  std::jthread ending;
  Ticker watch;
  {
    std::lock_guard lock(taskLock_);
    watch = std::move(stallWatch_);
    // Called from the message handler, the task cannot wait for itself; it ends after the
    // handler returns and the next Start (or the destructor) collects it.
    if (incomingTask_.get_id() != std::this_thread::get_id()) ending = std::move(incomingTask_);
  }
  // Ended without the lock: a handler of the task (or the error handler, told by the watch) may
  // call Stop meanwhile.
  watch.Stop();
  if (ending.joinable()) ending.join();
}

void MqttTransport::runIncoming(std::stop_token done) {
  // Everything waiting is taken under one lock; the callback meanwhile fills the emptied queue
  // without waking this task.
  std::deque<RawMessagePtr> batch;
  const bool open = waitForIntake(done);
  while (open && !done.stop_requested()) {
    runDueConnectStep(done);
    // Also returns, with nothing, when a connect wakes the task.
    if (!mainQueue_.PopAll(batch, done)) continue;
    const std::size_t taken = batch.size();
    std::size_t left = taken;
    batchLeft_.store(left, std::memory_order_relaxed);
    for (RawMessagePtr& msg : batch) {
      if (done.stop_requested()) break;
      // Before anything else goes out on a new connection (see setNoDelayOnOwnConnection).
      if (connectPending_.load(std::memory_order_relaxed)) runDueConnectStep(done);
      // Only this task writes both: plain stores, no read-modify-write per message.
      handledTotal_.store(handledTotal_.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
      batchLeft_.store(--left, std::memory_order_relaxed);
      handleIncomingMessage(*msg);
      msg.reset();
    }
    if (done.stop_requested()) break;
    // A batch of half the queue or more is a burst: the next one is taken at once, or the window
    // would let the queue overflow.
    const std::chrono::microseconds gather(gatherWindowUs_.load(std::memory_order_relaxed));
    if (gather.count() > 0 && taken < mainQueue_.Capacity() / 2) {
      std::this_thread::sleep_for(gather);
    }
  }
  batchLeft_.store(0, std::memory_order_relaxed);
  disconnectClient();
  // The end of a stop that nobody waits for (reportStuckQueue).
  if (selfStopped_.exchange(false)) log::Debug("[brixlib] Connection stopped");
}

bool MqttTransport::waitForIntake(const std::stop_token& done) {
  for (;;) {
    {
      std::unique_lock lock(controlLock_);
      intakeWake_.wait(lock, done, [this] { return connectPending_ || intakeOpen_; });
      if (done.stop_requested()) return false;
      if (!connectPending_) return true;
    }
    runDueConnectStep(done);
  }
}

void MqttTransport::disconnectClient(bool wait) {
  try {
    auto token = client_->disconnect(static_cast<int>(kDisconnectQuiesce.count()));
    if (wait) token->wait_for(kDisconnectQuiesce + kDisconnectGrace);
  } catch (const mqtt::exception& e) {
    // Not connected. A reconnect the client still has in mind is turned away by the connect
    // callback, which sees the transport stopped.
    log::Debug("[brixlib] Client={} disconnect: {}", clientID_, e.what());
  }
}

void MqttTransport::logNotification(std::string_view kind) const {
  log::Debug("[brixlib] Client={} notification {}", clientID_, kind);
}

void MqttTransport::onConnected() {
  logNotification("connected");
  if (!connState_.IsActive()) {
    // A reconnect after Stop, or after a failed Start: the client's automatic reconnect does not
    // end with a disconnect issued while it was offline. Asked, not awaited: this thread reads
    // the broker's answers.
    disconnectClient(false);
    return;
  }
  {
    std::lock_guard lock(controlLock_);
    connectPending_ = true;
  }
  intakeWake_.notify_one();
  mainQueue_.Interrupt();
}

// On the incoming task: restoring the subscriptions means waiting for the broker, which the
// client's callback thread must never do (it is the thread that reads the broker's answer).
void MqttTransport::runDueConnectStep(const std::stop_token& done) {
  std::vector<ino_t> socketsBefore;
  {
    std::lock_guard lock(controlLock_);
    if (!connectPending_) return;
    connectPending_ = false;
    socketsBefore = socketsBeforeConnect_;
  }
  if (done.stop_requested()) return;  // the task disconnects as it ends
  if (noDelay_) setNoDelayOnOwnConnection(std::move(socketsBefore));
  if (!restoreSubscriptions(done)) return;
  // A connection lost during the re-subscription is not a connection. Raised after the
  // subscription lock is let go: no two of the transport's locks are ever held at once.
  if (client_->is_connected()) connState_.OnConnect();
}

bool MqttTransport::restoreSubscriptions(const std::stop_token& done) {
  std::lock_guard lock(subscribeLock_);
  log::Info("[brixlib] '{}' connected to the broker", clientID_);
  if (!subs_.empty()) {
    auto topics = std::make_shared<mqtt::string_collection>();
    std::vector<int> qos;
    for (const auto& [topic, q] : subs_) {
      topics->push_back(topic);
      qos.push_back(q);
    }
    try {
      auto token = client_->subscribe(topics, qos);
      while (!token->wait_for(kWaitSlice)) {
        if (done.stop_requested()) return false;
      }
      const auto codes = token->get_subscribe_response().get_reason_codes();
      for (std::size_t i = 0; i < codes.size() && i < topics->size(); ++i) {
        if (auto refusal = detail::SubscribeRefusal((*topics)[i], codes[i])) {
          log::Error("[brixlib] Subscribe error:{}", *refusal);
        }
      }
    } catch (const mqtt::exception& e) {
      log::Error("[brixlib] Subscribe error:{}", e.what());
    }
  }
  return true;
}

void MqttTransport::noteSocketsBeforeConnect() {
  if (!noDelay_) return;
  std::vector<ino_t> sockets = detail::OpenSocketInodes();
  std::lock_guard lock(controlLock_);
  socketsBeforeConnect_ = std::move(sockets);
}

// Before anything else goes out on the new connection: its sent bytes are still only the CONNECT
// packet, by which it is told apart (see mqtt_transport_nodelay.cpp).
void MqttTransport::setNoDelayOnOwnConnection(std::vector<ino_t> socketsBefore) {
  const detail::OwnConnection own{serverURI_, std::move(socketsBefore),
                                  detail::ConnectPacketSize(clientID_, username_, password_)};
  const int set = detail::SetNoDelayOnOwnConnection(own);
  log::Debug("[brixlib] Client={} TCP_NODELAY set on {} broker connection(s)", clientID_, set);
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  logNotification("connection_lost");
  log::Warn("[brixlib] Client={} lost connection with the broker err: {}", clientID_, cause);
  connState_.OnConnectionLost();
}

void MqttTransport::onMessageArrived(RawMessagePtr msg) {
  receivedTotal_.fetch_add(1, std::memory_order_relaxed);
  if (mainQueue_.TryPush(std::move(msg))) {
    if (mainQueueOverflowCnt_.load(std::memory_order_relaxed) != 0) {
      mainQueueOverflowCnt_.store(0, std::memory_order_relaxed);
    }
    return;
  }
  onOverflow();
}

void MqttTransport::onOverflow() {
  droppedTotal_.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t drops = mainQueueOverflowCnt_.fetch_add(1, std::memory_order_relaxed) + 1;
  const Clock::time_point now = Clock::now();
  std::uint64_t summaryDrops = 0;
  Clock::duration summarySpan{};
  {
    std::lock_guard lock(controlLock_);
    const std::uint64_t handled = handledTotal_.load(std::memory_order_relaxed);
    if (!fullSince_ || handled != handledAtFull_) {
      fullSince_ = now;
      handledAtFull_ = handled;
    }
    if (drops <= kMaxLoggedOverflows) {
      // Drops held back from an earlier run keep their window; else it starts at this line.
      if (unreportedDrops_ == 0) summaryWindowStart_ = now;
    } else {
      ++unreportedDrops_;
      if (now - summaryWindowStart_ >= overflowSummaryPeriod_) {
        summaryDrops = std::exchange(unreportedDrops_, 0);
        summarySpan = now - std::exchange(summaryWindowStart_, now);
      }
    }
  }
  if (drops <= kMaxLoggedOverflows) {
    log::Error("[brixlib] Main msg queue overflow");
  } else if (summaryDrops > 0) {
    log::Error(
        "[brixlib] Main msg queue overflow: {} messages dropped in the last {:.1f} s, {} in all",
        summaryDrops, std::chrono::duration<double>(summarySpan).count(),
        droppedTotal_.load(std::memory_order_relaxed));
  }
  checkStall(now);
}

bool MqttTransport::checkStall(Clock::time_point now) {
  {
    std::lock_guard lock(controlLock_);
    if (!fullSince_) return false;
    if (handledTotal_.load(std::memory_order_relaxed) != handledAtFull_) {
      fullSince_.reset();  // the task took a message since: that spell is over
      return false;
    }
    if (now - *fullSince_ < stallPeriod_) return false;
    fullSince_.reset();  // judged now either way; a later drop starts a new spell
  }
  // A task that was only cut off from new messages (no connection) is not stuck; and a queue
  // that is no longer full has been drained meanwhile.
  if (!connState_.IsConnected() || mainQueue_.Size() < mainQueue_.Capacity()) return false;
  reportStuckQueue();
  return true;
}

TransportStats MqttTransport::Stats() const {
  return TransportStats{receivedTotal_.load(std::memory_order_relaxed),
                        droppedTotal_.load(std::memory_order_relaxed),
                        decodeFailuresTotal_.load(std::memory_order_relaxed),
                        mainQueue_.Size() + batchLeft_.load(std::memory_order_relaxed)};
}

void MqttTransport::reportStuckQueue() {
  // The callback and the stall watch may both find the stall; one report per start.
  if (stuckReported_.exchange(true)) return;
  if (errorHandler_) errorHandler_(Error("main msg queue stuck"));
  // Stop, but without waiting for the incoming task: this is a client callback thread or the
  // shared timer thread, and the task may be the very one that is stuck. Raising `done` (which also
  // lowers `connected`, so later drops report nothing) ends the task once its handler returns;
  // the task then disconnects and logs the stop's end itself, and the next Start (or the
  // destructor) joins it.
  log::Debug("[brixlib] Stop connection");
  selfStopped_.store(true);
  connState_.OnDone();
}

}  // namespace brix
