// Helpers shared by the transport's source files.
#pragma once

#include <mqtt/exception.h>

#include <optional>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"

namespace brix::detail {

// The client's exception as an error value, keeping the client's code and text
// ("MQTT error [-3]: Disconnected").
inline Error PahoError(const mqtt::exception& e) { return Error(e.what()); }

// Sets TCP_NODELAY on every TCP connection of this process whose peer is the broker of
// `brokerURI` (resolved now); returns how many. Nothing for WebSocket URIs.
int SetNoDelayTowards(std::string_view brokerURI);

// The broker's refusal of a subscription to `topic`, or nothing when `code` (the topic's reason
// code in the acknowledgement) grants it: codes from 0x80 on are refusals.
inline std::optional<Error> SubscribeRefusal(std::string_view topic, int code) {
  if (code < 0x80) return std::nullopt;
  return Error::New("broker refused subscription topic={} code={}", topic, code);
}

}  // namespace brix::detail
