// One client identity on the MQTT broker, moving BRIX messages in both directions.
//
// The transport remembers its subscriptions and restores them, in one request, after every
// (re)connect before it reports itself connected. Incoming messages are decoupled from the MQTT
// client's delivery thread by a bounded queue: the client's callback only tries to enqueue, and
// the transport's own incoming task parses the topic, decodes the payload and hands the result
// to the message handler and then to every interested receive queue. The task takes everything
// waiting at once, so a busy task costs the callback no wake-up per message.
//
// A full queue drops messages: the first 20 drops in a row are logged one line each, later ones
// as one summary line per summary period, and all are counted in Stats().dropped. A burst alone
// never ends the transport. Only a queue that has stayed full while the incoming task took no
// message for the stall period, while connected, counts as stuck: the error handler gets
// "main msg queue stuck" once and the transport stops itself. The stall is judged on every drop
// and also by the stall watch, a Ticker (on the process's shared timer thread) that looks every
// tenth of the stall period while the transport runs: a stuck task is found even if no message
// arrives after the queue filled, between one and 1.1 stall periods after it was first seen full.
//
// Threads: the MQTT client's threads (message, connect and connection-lost callbacks), the
// incoming task (one per started transport, from the start of Start), the shared timer thread
// (the stall watch), and callers of the public operations, which are all thread-safe unless
// noted. The incoming task runs the handler and also the on-connect step: the connect callback
// only marks the step as due and wakes the task, so the client's threads never wait for the
// broker. Until Start has succeeded the task runs nothing but that step; messages wait in the
// queue. No thread of the transport exists only to stop it: a stop from the handler or from the
// stuck-queue handling raises `done` and lets the incoming task end by itself. Locks, never two
// at once (nor a lock and connState_'s):
//   subscribeLock_         `subs_`; held across each subscribe/unsubscribe exchange with the
//                          broker and across the re-subscription after a connect
//   channelRegLock_        `subChannels_`, `subFilters_`, `subFilterFuncs_`; held while a message
//                          is delivered to the receive queues (up to the receive timeout per queue)
//   globalTopicPrefixLock_ `globalTopicPrefix_` (shared for readers)
//   taskLock_              `incomingTask_`, `stallWatch_`; never held while either is ended
//   controlLock_           the due on-connect step (`connectPending_`, `socketsBeforeConnect_`),
//                          `intakeOpen_`, the full-queue spell and the summary window
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brixlib/address.hpp"
#include "brixlib/bounded_queue.hpp"
#include "brixlib/compressor.hpp"
#include "brixlib/conn_state.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport_defs.hpp"
#include "brixlib/task.hpp"

namespace mqtt {
class async_client;
class connect_options;
class message;
class token;
}  // namespace mqtt

namespace brix {

// The error of NewMqttTransport for a password given with an empty user name.
inline constexpr std::string_view kPasswordWithoutUserName =
    "broker password given without a user name";

// Running totals of one transport since it was created; read without stopping the intake.
struct TransportStats {
  std::uint64_t received = 0;        // messages the broker delivered
  std::uint64_t dropped = 0;         // messages refused because the incoming queue was full
  std::uint64_t decodeFailures = 0;  // messages whose topic or payload could not be read
  std::size_t queueDepth = 0;        // messages waiting for the incoming task now
};

class MqttTransport {
 public:
  // As many messages as the broker itself holds per client by default.
  static constexpr std::size_t kMainQueueCapacity = 1000;
  // Consecutive drops that are logged one line each; later ones go into summary lines.
  static constexpr std::uint32_t kMaxLoggedOverflows = 20;
  static constexpr std::chrono::milliseconds kOverflowSummaryPeriod = std::chrono::seconds(10);
  // How long a full queue may go without the incoming task taking a message before it is stuck.
  static constexpr std::chrono::milliseconds kStallPeriod = std::chrono::seconds(30);
  // Off by default: each message is handled the moment it arrives. See SetGatherWindow.
  static constexpr std::chrono::microseconds kGatherWindow{0};
  static constexpr int kStartFailRetryCount = 10;
  static constexpr std::chrono::milliseconds kConnectPauseUnit = std::chrono::seconds(1);
  static constexpr std::chrono::milliseconds kReceiveChTimeout = std::chrono::seconds(10);
  static constexpr std::chrono::milliseconds kSubscribeTimeout = std::chrono::seconds(20);
  static constexpr std::chrono::milliseconds kDisconnectQuiesce = std::chrono::milliseconds(250);

  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Sets the single message handler; call before Start.
  void SetMessageHandler(MessageHandler handler);

  // Starts the incoming task, connects, and waits until connected and subscribed (the task
  // restores the remembered subscriptions); then the task takes messages. Makes up to
  // startFailRetryCount attempts, each waiting at most `timeout`, with a pause of i*i pause
  // units before attempt i, within the start time limit when one is set. Fails with "timeout",
  // the client's connect error, or "connection_lost" when the transport is stopped (or the start
  // cancelled) meanwhile; a failed Start leaves the client disconnected. Fails with "transport
  // already started" when it is running.
  [[nodiscard]] Result<void> Start(std::chrono::milliseconds timeout);
  // Stops the incoming task and disconnects; returns once the task has ended. Repeating it does
  // nothing; Start may be called again afterwards (the remembered subscriptions are kept).
  void Stop();
  bool IsConnected() const { return connState_.IsConnected(); }
  [[nodiscard]] Result<void> WaitConnected(std::chrono::milliseconds timeout) const {
    return connState_.WaitConnected(timeout);
  }

  // Subscribes with the subscription QoS to the topic with the global prefix added; a blank topic
  // does nothing. Fails with "timeout" after the subscribe timeout, the client's error, or when
  // the broker refuses the subscription; `subs` changes only on success.
  [[nodiscard]] Result<void> Subscribe(std::string_view topic);
  [[nodiscard]] Result<void> Unsubscribe(std::string_view topic);
  // Unsubscribes every remembered topic; stops at the first failure and returns it.
  [[nodiscard]] Result<void> UnsubscribeAll();
  // Trimmed; applies to later subscribes and publishes and to every incoming topic.
  void SetGlobalTopicPrefix(std::string_view prefix);

  // Registers a receive queue under `id`, replacing any queue (and filter) with that id. Without
  // a filter the queue gets every message; with one, the messages the filter accepts.
  void RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> queue);
  void RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> queue, BrixFilter filter);
  void RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> queue, FilterFunc filter);
  void UnregisterChannel(const std::string& id);

  // Encodes by the address's payload type ("j1" when empty, "j1c1" gzip-compressed; any other
  // fails with "unknown payload type=<pt>") and publishes on the address's topic. Does not wait
  // for delivery; fails on an encoding error or when the client refuses at once (not connected).
  [[nodiscard]] Result<void> Publish(Address address, const BrixMessage& msg);
  // Publishes the JSON of the message on `topic`, gzip-compressed when the topic's payload type
  // is "j1c1". Does not wait for delivery; fails when the client refuses at once.
  [[nodiscard]] Result<void> PublishToTopic(std::string_view topic, const BrixMessage& msg);
  // PublishToTopic(request.ResponseToTopic, response); "empty response topic" without one.
  [[nodiscard]] Result<void> RespondToRequest(const BrixMessage& request,
                                              const BrixMessage& response);

  const std::string& ClientID() const { return clientID_; }
  TransportStats Stats() const;

  // Tuning, defaults as the constants above. Set before Start, except the receive timeout.
  void SetStartFailRetryCount(int count) { startFailRetryCount_ = count; }
  void SetConnectPauseUnit(std::chrono::milliseconds unit) { connectPauseUnit_ = unit; }
  // Start gives up once `limit` has passed: no pause reaches beyond it, and neither an attempt's
  // wait nor the wait for the connection does. Zero (the default): the attempts alone bound it.
  void SetStartTimeLimit(std::chrono::milliseconds limit) { startTimeLimit_ = limit; }
  // A stop request on `cancel` ends a Start under way (its pauses and its waits for the broker)
  // with "connection_lost", as Stop does, so that whoever is shutting down need not wait for a
  // broker that does not answer. A Start after the request fails at once.
  void SetStartCancel(std::stop_token cancel) { startCancel_ = std::move(cancel); }
  void SetSubscribeTimeout(std::chrono::milliseconds timeout) { subscribeTimeout_ = timeout; }
  void SetReceiveChTimeout(std::chrono::milliseconds timeout) {
    receiveChTimeoutMs_.store(timeout.count(), std::memory_order_relaxed);
  }
  void SetMainQueueCapacity(std::size_t capacity) { mainQueue_.SetCapacity(capacity); }
  void SetStallPeriod(std::chrono::milliseconds period) {
    std::lock_guard lock(controlLock_);
    stallPeriod_ = period;
  }
  // After each batch the incoming task waits this long before it takes the next one, so that a
  // steady stream is handled a few messages per wake-up instead of one (the wake-up costs more
  // than a small message). Every message waits up to the window longer; nothing else changes.
  // After a batch of half the queue or more (a burst) the task does not wait.
  void SetGatherWindow(std::chrono::microseconds window) {
    gatherWindowUs_.store(window.count(), std::memory_order_relaxed);
  }
  // TCP_NODELAY on the connection (on by default): whatever the transport writes goes out at
  // once, so a reply never waits for the acknowledgement of the request's PUBACK. A transport
  // that only takes in a stream is cheaper without it: its PUBACKs then share segments.
  void SetNoDelay(bool on) { noDelay_ = on; }
  void SetOverflowSummaryPeriod(std::chrono::milliseconds period) {
    std::lock_guard lock(controlLock_);
    overflowSummaryPeriod_ = period;
  }

  // The remembered subscriptions (topics with the global prefix) and the registered queue ids.
  std::map<std::string, int> SubscriptionsForTest() const;
  std::vector<std::string> ChannelIDsForTest() const;

 private:
  using RawMessagePtr = std::shared_ptr<const mqtt::message>;
  using Clock = std::chrono::steady_clock;

  friend Result<std::unique_ptr<MqttTransport>> NewMqttTransport(std::string, std::string,
                                                                 std::string, std::string, bool,
                                                                 std::uint8_t, std::uint8_t,
                                                                 ErrorHandler);
  MqttTransport(std::string serverURI, std::string clientID, std::string username,
                std::string password, bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos,
                ErrorHandler errorHandler);

  // MQTT client callbacks (client threads); they never block.
  void logNotification(std::string_view kind) const;
  void onConnected();
  void onConnectionLost(const std::string& cause);
  void onMessageArrived(RawMessagePtr msg);
  void onOverflow();
  // True once the queue is stuck by the rule above; reports it (once per start) when so. Called
  // on drops and by the stall watch.
  bool checkStall(Clock::time_point now);
  void reportStuckQueue();

  // Connecting and disconnecting (mqtt_transport.cpp).
  mqtt::connect_options connectOptions() const;
  // One connect attempt, waiting at most `timeout` and ending early when `done` is raised.
  [[nodiscard]] Result<void> connectAttempt(std::shared_ptr<mqtt::token>& pending,
                                            std::chrono::milliseconds timeout,
                                            const std::stop_token& done);
  // The incoming task's side of a connect: the on-connect step, when one is due.
  void runDueConnectStep(const std::stop_token& done);
  // Logs the connect and subscribes to `subs_` again, under subscribeLock_; false when `done`
  // ended the wait for the broker.
  bool restoreSubscriptions(const std::stop_token& done);
  // Notes the open sockets before a connect attempt, for setNoDelayOnOwnConnection.
  void noteSocketsBeforeConnect();
  void setNoDelayOnOwnConnection(std::vector<ino_t> socketsBefore);
  // Asks the client to disconnect; waits for it to finish unless called on a client callback.
  void disconnectClient(bool wait = true);
  void runIncoming(std::stop_token done);
  // Until Start has succeeded: runs the on-connect step when due. False when `done` came first.
  bool waitForIntake(const std::stop_token& done);
  // Raises `done` (Stop, or a failed Start has done so) and waits for the incoming task to end.
  void endIncomingTask();

  // Incoming messages (mqtt_transport_incoming.cpp).
  void handleIncomingMessage(const mqtt::message& raw);
  // Shares one record of the message among the interested receive queues; takes `addr` and
  // `payload` over when there is one.
  void deliverToChannels(std::string_view topic, Address& addr, BrixMessagePtr& payload);
  bool isChannelInterested(const std::string& id, const Message& msg) const;

  // Subscriptions and publishing (mqtt_transport_pubsub.cpp).
  [[nodiscard]] Result<void> unsubscribeFull(const std::string& fullTopic);
  [[nodiscard]] Result<void> publishPayload(std::string_view topic, const std::string& payload);
  std::string withGlobalPrefix(std::string_view topic) const;

  const std::string clientID_;
  const std::string serverURI_;
  const std::string username_;
  const std::string password_;
  const bool cleanSession_;
  std::unique_ptr<mqtt::async_client> client_;
  MessageHandler msgHandler_;
  const std::uint8_t subQos_;
  const std::uint8_t pubQos_;

  mutable std::mutex subscribeLock_;
  std::map<std::string, int> subs_;  // topic with global prefix -> QoS; guarded by subscribeLock_

  mutable std::mutex channelRegLock_;
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels_;  // guarded by channelRegLock_
  std::map<std::string, BrixFilter> subFilters_;                   // guarded by channelRegLock_
  std::map<std::string, FilterFunc> subFilterFuncs_;               // guarded by channelRegLock_

  ConnStateT connState_;
  BoundedQueue<RawMessagePtr> mainQueue_{kMainQueueCapacity};
  std::atomic<std::uint32_t> mainQueueOverflowCnt_{0};
  std::atomic<std::uint64_t> receivedTotal_{0};
  std::atomic<std::uint64_t> droppedTotal_{0};
  std::atomic<std::uint64_t> decodeFailuresTotal_{0};
  // Messages the incoming task has taken out of its current batch; written by that task only.
  std::atomic<std::uint64_t> handledTotal_{0};
  // Messages of the incoming task's current batch not handled yet (part of the queue depth).
  std::atomic<std::size_t> batchLeft_{0};
  std::atomic<bool> stuckReported_{false};  // once per start
  // Stopped by reportStuckQueue: the incoming task logs the end of that stop.
  std::atomic<bool> selfStopped_{false};
  const ErrorHandler errorHandler_;

  // A connect whose on-connect step the incoming task has yet to run, with the sockets noted
  // before it (one due step at most: a second connect while one is due needs no second run);
  // whether Start has let the task take messages; and the full-queue state the stall watch judges.
  std::mutex controlLock_;
  std::condition_variable_any intakeWake_;   // the task, while its intake is shut
  std::atomic<bool> connectPending_{false};  // written under controlLock_; read per message
  bool intakeOpen_ = false;                  // guarded by controlLock_
  std::vector<ino_t> socketsBeforeConnect_;  // guarded by controlLock_
  std::chrono::milliseconds stallPeriod_ = kStallPeriod;                      // guarded by it
  std::chrono::milliseconds overflowSummaryPeriod_ = kOverflowSummaryPeriod;  // guarded by it
  // The current spell of a full queue: when it was first seen full, and handledTotal_ then.
  // A spell ends as soon as the incoming task has taken a message since. Guarded by controlLock_.
  std::optional<Clock::time_point> fullSince_;
  std::uint64_t handledAtFull_ = 0;
  // Drops not yet reported by a line, and since when the window for the next summary runs.
  std::uint64_t unreportedDrops_ = 0;     // guarded by controlLock_
  Clock::time_point summaryWindowStart_;  // guarded by controlLock_

  mutable std::shared_mutex globalTopicPrefixLock_;
  std::string globalTopicPrefix_;  // guarded by globalTopicPrefixLock_

  int startFailRetryCount_ = kStartFailRetryCount;
  std::chrono::milliseconds connectPauseUnit_ = kConnectPauseUnit;
  std::chrono::milliseconds startTimeLimit_{0};
  std::stop_token startCancel_;
  std::chrono::milliseconds subscribeTimeout_ = kSubscribeTimeout;
  std::atomic<std::chrono::milliseconds::rep> receiveChTimeoutMs_{kReceiveChTimeout.count()};
  std::atomic<std::chrono::microseconds::rep> gatherWindowUs_{kGatherWindow.count()};

  bool noDelay_ = true;
  MsgCompressor compressor_;

  std::mutex taskLock_;
  Ticker stallWatch_;          // guarded by taskLock_
  std::jthread incomingTask_;  // guarded by taskLock_
};

// Creates a transport and its MQTT client without any network activity. Fails when the client
// rejects the broker URI, and with kPasswordWithoutUserName for a password without a user name
// (MQTT 3.1.1 has no such login; the broker's refusal would not say why). All users here pass
// clean session true and QoS 1 for both.
[[nodiscard]] Result<std::unique_ptr<MqttTransport>> NewMqttTransport(
    std::string serverURI, std::string clientID, std::string username, std::string password,
    bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos, ErrorHandler errorHandler);

// A transport set-up step (as the service's components take one) that first makes a stop request
// on `cancel` end the transport's Start, then runs `then` when there is one.
using TransportSetup = std::function<void(MqttTransport&)>;
TransportSetup CancelStartOn(std::stop_token cancel, TransportSetup then);

}  // namespace brix
