// Request/response over the bus: publish a request and wait, with a time limit, for the message
// that answers it.
//
// A SyncClient works on a transport its owner created and started. Each request registers its
// own receive queue on the transport for its duration, taking only the messages that answer it,
// and waits on that queue in the caller's thread; so several requests may be open at once on one
// client, no task is started for them, and the client keeps no state between requests.
// Thread-safe, except that SetGlobalPrefix must not race with requests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"

namespace brix {

class SyncClient {
 public:
  static constexpr std::size_t kResponseQueueCapacity = 10;

  // A client on an already started transport, which it shares but does not own the running of.
  explicit SyncClient(std::shared_ptr<MqttTransport> transport);
  ~SyncClient();
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  // Put on the transport before each request; empty (the default) leaves the transport's alone.
  void SetGlobalPrefix(std::string prefix) { globalPrefix_ = std::move(prefix); }

  // Publishes `request` on `cmdTopic` and returns the first message on the transport whose
  // CorrelationID is the request's UID. With `autoSubscribe`, the client is subscribed to
  // `responseTopic` while the request is open. Fails with "not connected", "subscribe err: ...",
  // "publish err: ..." or, when no answer came within `timeout`, "timeout" (Unreachable). On
  // every return the receive queue is gone again, and so is the subscription once no other open
  // request of this client uses the same response topic.
  [[nodiscard]] Result<BrixMessagePtr> SendReqRespBrix(std::string_view cmdTopic,
                                                       std::string_view responseTopic,
                                                       const BrixMessage& request,
                                                       std::chrono::milliseconds timeout,
                                                       bool autoSubscribe);

  // Stops the transport only if this client started it; a client made on a caller's transport
  // leaves it running.
  void Stop();

 private:
  friend struct SyncClientTestPeer;

  // SendReqRespBrix with criteria of its own: besides the correlation rule, a message answers
  // when its Interface is `responseType`, its Service is `responseService` and its topic is
  // `responseTopic` (checked only when a type or service is given).
  [[nodiscard]] Result<BrixMessagePtr> sendBrixWithTopicResponse(
      std::string_view cmdTopic, const BrixMessage& request, std::string_view responseTopic,
      std::string_view responseService, std::string_view responseType,
      std::chrono::milliseconds timeout, bool autoSubscribe);

  std::mutex mqttTransportLock_;  // guards starting and stopping the transport
  std::shared_ptr<MqttTransport> mqttTransport_;
  std::string globalPrefix_;
  bool mqttStarted_ = false;  // true only if this client started the transport

  // The auto-subscribed response topics, shared by the open requests that use them.
  class ResponseTopics;
  std::unique_ptr<ResponseTopics> responseTopics_;
};

// NewSyncClient(transport): a client on the caller's started transport.
std::unique_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport);

}  // namespace brix
