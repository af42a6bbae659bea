#include "brixlib/sync_client.hpp"

#include <condition_variable>
#include <map>
#include <utility>

#include "brixlib/log.hpp"
#include "brixlib/uuid.hpp"

namespace brix {

namespace {

struct ResponseCriteria {
  std::string_view topic;
  std::string_view service;
  std::string_view type;
  std::string_view requestUID;

  bool Answers(std::string_view msgTopic, const BrixMessage& msg) const {
    if (!requestUID.empty() && msg.CorrelationID == requestUID) return true;
    // Without a type or service to look for, only the correlation rule applies.
    if (type.empty() && service.empty()) return false;
    return msg.Interface == type && msg.Service == service && msgTopic == topic;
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

  // The transport's incoming task passes only answers into the queue and discards the rest at
  // once, so the queue never fills with traffic while the caller is still subscribing and
  // publishing, and the caller itself waits on it. The criteria's views outlive the
  // registration: the cleanup below unregisters the queue before this function returns.
  const ResponseCriteria criteria{responseTopic, responseService, responseType, request.UID};
  transport.RegisterChannel(
      queueID, queue, [&criteria](std::string_view topic, const Address&, const BrixMessage& msg) {
        return criteria.Answers(topic, msg);
      });
  // Unregistering under the transport's registry lock before closing the queue means no
  // message is ever put into a closed queue.
  ScopeExit cleanup([&] {
    if (subscribed) responseTopics_->Release(transport, subscribeTopic);
    transport.UnregisterChannel(queueID);
    queue->Close();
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
  // Only the first answer counts; a later one waits in the queue until the cleanup drops it.
  if (auto answer = queue->PopFor(timeout)) return (*answer)->Payload;
  return Fail(ErrorKind::Unreachable, "timeout");
}

void SyncClient::Stop() {
  std::lock_guard lock(mqttTransportLock_);
  if (mqttStarted_ && mqttTransport_) {
    mqttTransport_->Stop();
    mqttStarted_ = false;
  }
}

}  // namespace brix
