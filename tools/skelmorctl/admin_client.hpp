// The service's Admin API as seen from skelmorctl: one broker connection of its own, a private
// response topic, and one request at a time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/sync_client.hpp"
#include "cli.hpp"
#include "exit_status.hpp"

namespace skelmor::ctl {

inline constexpr std::string_view kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:skelmor/ad:1";
inline constexpr std::string_view kServiceName = "skelmor";
inline constexpr std::string_view kErrorReport = "evt.error.report";

template <typename T>
using Outcome = std::expected<T, Failure>;

class AdminClient {
 public:
  // Connects to the broker (one attempt within the timeout) and subscribes to a response topic
  // of its own, "pt:j1/mt:rsp/rt:app/rn:skelmorctl_<random>/ad:1", so that no other client's
  // replies mix with ours. Fails with kExitFailure and the broker's error.
  [[nodiscard]] static Outcome<std::unique_ptr<AdminClient>> Connect(const GlobalOptions& options);
  ~AdminClient();

  // Sends the command and waits for its reply. No reply within the timeout: kExitNoAnswer; an
  // "evt.error.report" reply: kExitErrorReply with its text; a reply of another type than
  // `replyType`: kExitFailure.
  [[nodiscard]] Outcome<brix::BrixMessagePtr> Request(std::string interface, std::string valueType,
                                                      brix::Value value,
                                                      std::string_view replyType);
  // Sends a command the service never answers.
  [[nodiscard]] Outcome<void> Send(std::string interface, std::string valueType, brix::Value value);

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  AdminClient(std::shared_ptr<brix::MqttTransport> transport, std::string responseTopic,
              std::chrono::milliseconds timeout);

  std::shared_ptr<brix::MqttTransport> transport_;
  std::unique_ptr<brix::SyncClient> sync_;
  std::string responseTopic_;
  std::chrono::milliseconds timeout_;
};

// The reply's value as JSON text: the received bytes of an "object" value, else the value
// re-encoded ("str_map" as an object, "string" as a JSON string, ...).
std::string ReplyValueJson(const brix::BrixMessage& reply);
// The reply's value parsed; a reply value that is not JSON gives kExitFailure.
[[nodiscard]] Outcome<nlohmann::ordered_json> ReplyValue(const brix::BrixMessage& reply);

// A duration for messages: "10s", "1.5s", "250ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace skelmor::ctl
