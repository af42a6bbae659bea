// Helpers shared by the transport's source files.
#pragma once

#include <mqtt/exception.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/error.hpp"

namespace brix::detail {

// The client's exception as an error value, keeping the client's code and text
// ("MQTT error [-3]: Disconnected").
inline Error PahoError(const mqtt::exception& e) { return Error(e.what()); }

// The inodes of the sockets this process has open, sorted. Unlike a descriptor number, which is
// reused at once, an inode stands for one connection as long as it is open.
std::vector<ino_t> OpenSocketInodes();

// Bytes of the MQTT 3.1.1 CONNECT packet the client sends with these fields (no will).
std::size_t ConnectPacketSize(std::string_view clientID, std::string_view username,
                              std::string_view password);

// What tells a transport's connection from the process's other connections to the same broker.
struct OwnConnection {
  std::string_view brokerURI;
  std::vector<ino_t> socketsBefore;  // OpenSocketInodes() before the connect attempt
  std::size_t connectPacketSize = 0;
};

// Sets TCP_NODELAY on the connection (see mqtt_transport_nodelay.cpp) and returns on how many it
// was set: 0 when none was found (WebSocket URIs are left alone), more when several could not be
// told apart.
int SetNoDelayOnOwnConnection(const OwnConnection& own);

// The broker's refusal of a subscription to `topic`, or nothing when `code` (the topic's reason
// code in the acknowledgement) grants it: codes from 0x80 on are refusals.
inline std::optional<Error> SubscribeRefusal(std::string_view topic, int code) {
  if (code < 0x80) return std::nullopt;
  return Error::New("broker refused subscription topic={} code={}", topic, code);
}

}  // namespace brix::detail
