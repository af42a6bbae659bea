#include "brixlib/sync_client.hpp"

#include <condition_variable>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "brixlib/log.hpp"
#include "brixlib/uuid.hpp"

namespace brix {

namespace {

// A hand-off without buffering between the listener and the waiting caller: an offer succeeds
// only while the caller is there to take it.
class AnswerSlot {
 public:
  // Waits up to `timeout` for the caller to take `answer`; false if it did not.
  bool Offer(BrixMessagePtr answer, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    offered_ = std::move(answer);
    changed_.notify_all();
    if (changed_.wait_for(lock, timeout, [&] { return taken_ || closed_; }) && taken_) return true;
    offered_.reset();
    return false;
  }

  // Waits up to `timeout` for an offer.
  std::optional<BrixMessagePtr> Take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return offered_.has_value(); })) {
      return std::nullopt;
    }
    taken_ = true;
    changed_.notify_all();
    return std::exchange(offered_, std::nullopt);
  }

  // The caller has left: offers from now on fail at once.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<BrixMessagePtr> offered_;  // guarded by mu_
  bool taken_ = false;                     // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

struct ResponseCriteria {
  std::string_view topic;
  std::string_view service;
  std::string_view type;
  std::string_view requestUID;

  bool Answers(const Message& msg) const {
    const BrixMessage& payload = *msg.Payload;
    if (!requestUID.empty() && payload.CorrelationID == requestUID) return true;
    // Without a type or service to look for, only the correlation rule applies.
    if (type.empty() && service.empty()) return false;
    return payload.Interface == type && payload.Service == service && msg.Topic == topic;
  }
};

// Runs `fn` when the scope ends, however it ends.
template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace

// Requests that wait for answers on the same topic share one subscription: the first subscribes,
// the last unsubscribes, so a request that ends early does not cut the others off from their
// answers. A subscribe or unsubscribe exchange runs without the lock held, marked `busy`; other
// requests for that topic wait until it is over.
class SyncClient::ResponseTopics {
 public:
  [[nodiscard]] Result<void> Acquire(MqttTransport& transport, const std::string& topic) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !uses_[topic].busy; });
    if (uses_[topic].subscribed) {
      ++uses_[topic].users;
      return {};
    }
    uses_[topic].busy = true;
    lock.unlock();
    auto subscribed = transport.Subscribe(topic);
    lock.lock();
    Use& use = uses_[topic];
    use.busy = false;
    if (subscribed) {
      use.subscribed = true;
      use.users = 1;
    } else {
      uses_.erase(topic);
    }
    changed_.notify_all();
    return subscribed;
  }

  void Release(MqttTransport& transport, const std::string& topic) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !uses_[topic].busy; });
    if (--uses_[topic].users > 0) return;
    uses_[topic].busy = true;
    lock.unlock();
    auto unsubscribed = transport.Unsubscribe(topic);
    lock.lock();
    uses_.erase(topic);
    changed_.notify_all();
    lock.unlock();
    if (!unsubscribed) {
      log::Error("[brixlib] Error unsubscribing from topic:{}", unsubscribed.error());
    }
  }

 private:
  struct Use {
    int users = 0;
    bool subscribed = false;
    bool busy = false;  // a subscribe or unsubscribe is under way
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Use> uses_;  // guarded by mu_
};

SyncClient::SyncClient(std::shared_ptr<MqttTransport> transport)
    : mqttTransport_(std::move(transport)), responseTopics_(std::make_unique<ResponseTopics>()) {}

SyncClient::~SyncClient() = default;

std::unique_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport) {
  return std::make_unique<SyncClient>(std::move(transport));
}

Result<BrixMessagePtr> SyncClient::SendReqRespBrix(std::string_view cmdTopic,
                                                   std::string_view responseTopic,
                                                   const BrixMessage& request,
                                                   std::chrono::milliseconds timeout,
                                                   bool autoSubscribe) {
  return sendBrixWithTopicResponse(cmdTopic, request, responseTopic, "", "", timeout,
                                   autoSubscribe);
}

Result<BrixMessagePtr> SyncClient::sendBrixWithTopicResponse(
    std::string_view cmdTopic, const BrixMessage& request, std::string_view responseTopic,
    std::string_view responseService, std::string_view responseType,
    std::chrono::milliseconds timeout, bool autoSubscribe) {
  auto queue = std::make_shared<MessageCh>(kResponseQueueCapacity);
  const std::string queueID = NewUUIDv4();
  if (!mqttTransport_) return Fail("not connected");
  MqttTransport& transport = *mqttTransport_;
  const std::string subscribeTopic = autoSubscribe ? std::string(responseTopic) : std::string();
  bool subscribed = false;

  transport.RegisterChannel(queueID, queue);
  AnswerSlot slot;
  const ResponseCriteria criteria{responseTopic, responseService, responseType, request.UID};
  std::jthread listener([&] {
    // Every message on the transport passes through the queue: take them promptly, discard
    // those that do not answer.
    while (auto msg = queue->Pop()) {
      if (!criteria.Answers(**msg)) continue;
      slot.Offer((*msg)->Payload, timeout);
      return;
    }
  });
  // Unregistering under the transport's registry lock before closing the queue means no
  // message is ever put into a closed queue.
  ScopeExit cleanup([&] {
    if (subscribed) responseTopics_->Release(transport, subscribeTopic);
    transport.UnregisterChannel(queueID);
    queue->Close();
    slot.Close();
    listener.join();
  });

  if (!globalPrefix_.empty()) transport.SetGlobalTopicPrefix(globalPrefix_);
  if (!subscribeTopic.empty()) {
    if (auto r = responseTopics_->Acquire(transport, subscribeTopic); !r) {
      return Fail(Error::Wrap(r.error(), "subscribe err"));
    }
    subscribed = true;
  }
  if (auto r = transport.PublishToTopic(cmdTopic, request); !r) {
    return Fail(Error::Wrap(r.error(), "publish err"));
  }
  if (auto answer = slot.Take(timeout)) return std::move(*answer);
  return Fail("timeout");
}

void SyncClient::Stop() {
  std::lock_guard lock(mqttTransportLock_);
  if (mqttStarted_ && mqttTransport_) {
    mqttTransport_->Stop();
    mqttStarted_ = false;
  }
}

}  // namespace brix
