// Subscriptions, receive-queue registration and publishing.
#include <mqtt/async_client.h>

#include "brixlib/log.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/topics.hpp"
#include "mqtt_transport_internal.hpp"

namespace brix {

Result<void> MqttTransport::Subscribe(std::string_view topic) {
  // A blank topic counts as success: nothing is sent to the broker and nothing is recorded.
  if (TrimSpace(topic).empty()) return {};
  const std::string fullTopic = withGlobalPrefix(topic);
  // Held through the wait for the acknowledgement, so the broker's answer and the entry in subs_
  // belong together. Another Subscribe or Unsubscribe may therefore wait up to subscribeTimeout_
  // for its turn.
  std::lock_guard lock(subscribeLock_);
  try {
    auto token = client_->subscribe(fullTopic, subQos_);
    if (!token->wait_for(subscribeTimeout_)) return Fail(ErrorKind::Unreachable, "timeout");
    const auto codes = token->get_subscribe_response().get_reason_codes();
    // One topic was asked for, so the first code is its answer; an acknowledgement without codes
    // counts as granted.
    if (!codes.empty()) {
      if (auto refusal = detail::SubscribeRefusal(fullTopic, codes.front())) return Fail(*refusal);
    }
  } catch (const mqtt::exception& e) {
    return Fail(detail::PahoError(e));
  }
  // Recorded only once granted, under the full topic. UnsubscribeAll hands these keys straight to
  // unsubscribeFull, so the prefix is not added twice.
  subs_[fullTopic] = subQos_;
  return {};
}

Result<void> MqttTransport::Unsubscribe(std::string_view topic) {
  return unsubscribeFull(withGlobalPrefix(topic));
}

Result<void> MqttTransport::UnsubscribeAll() {
  std::vector<std::string> topics;
  {
    // The keys are copied because unsubscribeFull takes subscribeLock_ itself and erases from
    // subs_, which must not happen during the iteration.
    std::lock_guard lock(subscribeLock_);
    for (const auto& entry : subs_) topics.push_back(entry.first);
  }
  for (const std::string& topic : topics) {
    // The first failure ends the run; that topic and those after it stay in subs_, so a later call
    // tries them again.
    if (auto r = unsubscribeFull(topic); !r) return r;
  }
  return {};
}

Result<void> MqttTransport::unsubscribeFull(const std::string& fullTopic) {
  std::lock_guard lock(subscribeLock_);
  try {
    auto token = client_->unsubscribe(fullTopic);
    if (!token->wait_for(subscribeTimeout_)) return Fail(ErrorKind::Unreachable, "timeout");
  } catch (const mqtt::exception& e) {
    return Fail(detail::PahoError(e));
  }
  // Reached only after the acknowledgement: on a timeout or an exception the entry stays.
  subs_.erase(fullTopic);
  return {};
}

void MqttTransport::SetGlobalTopicPrefix(std::string_view prefix) {
  // Exclusive against the shared locks of withGlobalPrefix and handleIncomingMessage. Entries
  // already in subs_ keep the full topic they were made with.
  std::unique_lock lock(globalTopicPrefixLock_);
  globalTopicPrefix_ = TrimSpace(prefix);
}

std::string MqttTransport::withGlobalPrefix(std::string_view topic) const {
  std::shared_lock lock(globalTopicPrefixLock_);
  if (globalTopicPrefix_.empty()) return std::string(topic);
  return AddGlobalPrefixToTopic(globalTopicPrefix_, topic);
}

void MqttTransport::RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> queue) {
  // The queue and its filters change under one lock, so a delivery never sees a new queue with an
  // old filter. deliverToChannels keeps this lock while it waits on full queues, so registering
  // can take that long.
  std::lock_guard lock(channelRegLock_);
  subChannels_[id] = std::move(queue);
  // An id registered again must not inherit its earlier filter; with neither kind present,
  // isChannelInterested accepts every message.
  subFilters_.erase(id);
  subFilterFuncs_.erase(id);
}

void MqttTransport::RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> queue,
                                    BrixFilter filter) {
  std::lock_guard lock(channelRegLock_);
  subChannels_[id] = std::move(queue);
  subFilters_[id] = std::move(filter);
  // A function left from an earlier registration would win, as isChannelInterested looks for one
  // before it looks at subFilters_.
  subFilterFuncs_.erase(id);
}

void MqttTransport::RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> queue,
                                    FilterFunc filter) {
  std::lock_guard lock(channelRegLock_);
  subChannels_[id] = std::move(queue);
  subFilters_.erase(id);
  subFilterFuncs_[id] = std::move(filter);
}

void MqttTransport::UnregisterChannel(const std::string& id) {
  std::lock_guard lock(channelRegLock_);
  subChannels_.erase(id);
  subFilters_.erase(id);
  subFilterFuncs_.erase(id);
}

Result<void> MqttTransport::Publish(Address address, const BrixMessage& msg) {
  // The default is written into the address, not just assumed, because Serialize puts it in the
  // topic, where the receiver reads how to decode the payload.
  if (address.PayloadType.empty()) address.PayloadType = "j1";
  Result<std::string> payload;
  if (address.PayloadType == "j1") {
    payload = msg.SerializeToJson();
  } else if (address.PayloadType == "j1c1") {
    payload = compressor_.CompressBrixMsg(msg);
  } else {
    return Fail("unknown payload type={}", address.PayloadType);
  }
  if (!payload) return Fail(payload.error());
  return publishPayload(withGlobalPrefix(address.Serialize()), *payload);
}

Result<void> MqttTransport::PublishToTopic(std::string_view topic, const BrixMessage& msg) {
  auto payload = msg.SerializeToJson();
  if (!payload) return Fail(payload.error());
  // Only a topic that parses as an address of type j1c1 gets compressed; any other, even one that
  // does not parse, carries the plain JSON.
  if (auto addr = NewAddressFromString(topic); addr && addr->PayloadType == "j1c1") {
    payload = compressor_.CompressBinMsg(*payload);
    if (!payload) return Fail(payload.error());
  }
  return publishPayload(withGlobalPrefix(topic), *payload);
}

Result<void> MqttTransport::RespondToRequest(const BrixMessage& request,
                                             const BrixMessage& response) {
  if (request.ResponseToTopic.empty()) return Fail("empty response topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

Result<void> MqttTransport::publishPayload(std::string_view topic, const std::string& payload) {
  log::Trace("[brixlib] Publishing msg to topic:{}", topic);
  try {
    // Delivery is not waited for; only a refusal at once (not connected) is an error.
    client_->publish(std::string(topic), payload.data(), payload.size(), pubQos_, false);
  } catch (const mqtt::exception& e) {
    return Fail(detail::PahoError(e));
  }
  return {};
}

std::map<std::string, int> MqttTransport::SubscriptionsForTest() const {
  std::lock_guard lock(subscribeLock_);
  // Returns a copy, made before the lock is released.
  return subs_;
}

std::vector<std::string> MqttTransport::ChannelIDsForTest() const {
  std::lock_guard lock(channelRegLock_);
  std::vector<std::string> ids;
  for (const auto& entry : subChannels_) ids.push_back(entry.first);
  return ids;
}

}  // namespace brix
