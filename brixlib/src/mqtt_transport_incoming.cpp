// The incoming task's work: topic, payload, handler, receive queues.
#include <mqtt/message.h>

#include <exception>

#include "brixlib/fault.hpp"
#include "brixlib/log.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/topics.hpp"
#include "mqtt_transport_internal.hpp"

namespace brix {

namespace {

constexpr std::size_t kPayloadPreviewBytes = 100;

}  // namespace

void MqttTransport::handleIncomingMessage(const mqtt::message& raw) {
  try {
    // The client's own strings, by reference: the topic is copied only when a receive queue
    // keeps it, or when a global prefix has to come off.
    std::string_view topic = raw.get_topic();
    bool hasPrefix = false;
    {
      std::shared_lock lock(globalTopicPrefixLock_);
      hasPrefix = !globalTopicPrefix_.empty();
    }
    std::string detached;
    if (hasPrefix) {
      detached = DetachGlobalPrefixFromTopic(topic).second;
      topic = detached;
    }

    auto addr = NewAddressFromString(topic);
    if (!addr) {
      decodeFailuresTotal_.fetch_add(1, std::memory_order_relaxed);
      log::Error("[brixlib] Processing topic={} err:{}", topic, addr.error());
      return;
    }
    const std::string& pt = addr->PayloadType;
    if (pt != "j1" && pt != "j1c1") {
      decodeFailuresTotal_.fetch_add(1, std::memory_order_relaxed);
      log::Warn("[brixlib] Unknown payload type={} topic={}", pt, topic);
      return;
    }
    const std::string& payload = raw.get_payload();
    auto msg = pt == "j1" ? NewMessageFromBytes(payload) : DecompressBrixMsg(payload);
    if (!msg) {
      decodeFailuresTotal_.fetch_add(1, std::memory_order_relaxed);
      log::Error("[brixlib] Processing payload from topic={} err: {}", topic, msg.error());
      log::Trace("[brixlib] Payload preview len={}: {}", payload.size(),
                 std::string_view(payload).substr(0, kPayloadPreviewBytes));
      return;
    }

    if (msgHandler_) msgHandler_(topic, *addr, *msg, payload);
    deliverToChannels(topic, *addr, *msg);
  } catch (...) {
    // A fault in one message (the handler's included) must not end the task.
    log::Error("[brixlib] handleIncomingMessage crash {}", FaultText(std::current_exception()));
    log::Error("{}", StackTraceText());
  }
}

void MqttTransport::deliverToChannels(std::string_view topic, Address& addr,
                                      BrixMessagePtr& payload) {
  const auto timeout =
      std::chrono::milliseconds(receiveChTimeoutMs_.load(std::memory_order_relaxed));
  // Held across the waits below: a queue is never unregistered (and then closed by its owner)
  // while a message is being put into it.
  std::lock_guard lock(channelRegLock_);
  if (subChannels_.empty()) return;  // most transports have none: no record to build
  const auto msg = std::make_shared<const Message>(
      Message{std::string(topic), std::move(addr), std::move(payload), {}});
  for (const auto& [id, queue] : subChannels_) {
    if (!isChannelInterested(id, *msg)) continue;
    if (!queue->PushFor(msg, timeout)) {
      log::Warn("[brixlib] Channel {} not read for {} sec", id,
                std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    }
  }
}

bool MqttTransport::isChannelInterested(const std::string& id, const Message& msg) const {
  try {
    if (auto f = subFilterFuncs_.find(id); f != subFilterFuncs_.end()) {
      return f->second(msg.Topic, msg.Addr, *msg.Payload);
    }
    if (auto f = subFilters_.find(id); f != subFilters_.end()) {
      const BrixFilter& filter = f->second;
      return RouteIncludesTopic(filter.Topic, msg.Topic) &&
             (filter.Service == "*" || filter.Service == msg.Payload->Service) &&
             (filter.Interface == "*" || filter.Interface == msg.Payload->Interface);
    }
    return true;
  } catch (...) {
    log::Error("[brixlib] isChannelInterested crash {}", FaultText(std::current_exception()));
    log::Error("{}", StackTraceText());
    return false;
  }
}

}  // namespace brix
