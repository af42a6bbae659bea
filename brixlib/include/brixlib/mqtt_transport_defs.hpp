// What a transport hands to its users: the incoming message record, receive queues, the message
// handler and the per-queue filters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brixlib/address.hpp"
#include "brixlib/bounded_queue.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"

namespace brix {

// One decoded incoming message as a receive queue gets it. The transport builds one per incoming
// message and shares it between all interested queues, so receivers must not change it.
struct Message {
  std::string Topic;       // without the global prefix
  Address Addr;            // parsed from Topic
  BrixMessagePtr Payload;  // the same message the handler saw
  std::string RawPayload;  // left empty by the transport
};
using MessagePtr = std::shared_ptr<const Message>;

// A receive queue; its capacity is chosen by whoever creates it. The transport keeps a shared
// reference while the queue is registered.
using MessageCh = BoundedQueue<MessagePtr>;

// Receives every decoded incoming message on the transport's incoming task, one at a time: the
// topic (without the global prefix), its address, the message and the raw payload bytes. The
// views are valid for the call only.
using MessageHandler = std::function<void(std::string_view topic, const Address& addr,
                                          const BrixMessagePtr& msg, std::string_view payload)>;

// Decides whether a receive queue wants a message; called on the incoming task.
using FilterFunc =
    std::function<bool(std::string_view topic, const Address& addr, const BrixMessage& msg)>;

// A declarative filter for a receive queue: Topic is a route with MQTT wildcards; Service and
// Interface must equal the message's, or be "*" to match any.
struct BrixFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// Told about failures the transport cannot recover from itself ("main msg queue stuck"). Called
// on an MQTT client thread or on the shared timer thread of Ticker, so it must not wait: not for
// the broker, and not for the transport's incoming task (its Stop), which may be the stuck one.
using ErrorHandler = std::function<void(const Error&)>;

}  // namespace brix
