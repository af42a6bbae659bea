// The service's Admin API as seen from skelmorctl: one broker connection of its own, a private
// response topic, and one request at a time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/protocol/names.hpp"
#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/sync_client.hpp"
#include "cli.hpp"
#include "exit_status.hpp"

namespace skelmor::ctl {

template <typename T>
using Outcome = std::expected<T, Failure>;

// A command message to the service (names in api/protocol/names.hpp).
brix::BrixMessagePtr NewCommand(std::string_view interface, std::string_view valueType,
                                brix::Value value);
// A command with an "object" value: a request record (api/protocol/requests.hpp) in the JSON form
// that the service decodes it from.
template <brix::JsonRecord Record>
brix::BrixMessagePtr NewCommand(std::string_view interface, const Record& request) {
  return NewCommand(interface, brix::kVTypeObject, brix::EncodeJson(request));
}

class AdminClient {
 public:
  // Connects to the broker (one attempt within the timeout) and subscribes to a response topic
  // of its own, "pt:j1/mt:rsp/rt:app/rn:skelmorctl_<random>/ad:1", so that no other client's
  // replies mix with ours. Fails with kExitFailure and the broker's error.
  [[nodiscard]] static Outcome<std::unique_ptr<AdminClient>> Connect(const GlobalOptions& options);
  ~AdminClient();

  // Sends the command (NewCommand) and waits for its reply. No reply within the timeout:
  // kExitNoAnswer; an "evt.error.report" reply: kExitErrorReply with its text; a reply of another
  // type than `replyType`: kExitFailure.
  [[nodiscard]] Outcome<brix::BrixMessagePtr> Request(std::string_view interface,
                                                      std::string_view valueType, brix::Value value,
                                                      std::string_view replyType) {
    return exchange(NewCommand(interface, valueType, std::move(value)), replyType);
  }
  template <brix::JsonRecord Record>
  [[nodiscard]] Outcome<brix::BrixMessagePtr> Request(std::string_view interface,
                                                      const Record& request,
                                                      std::string_view replyType) {
    return exchange(NewCommand(interface, request), replyType);
  }
  // Sends a command the service never answers.
  [[nodiscard]] Outcome<void> Send(std::string_view interface, std::string_view valueType,
                                   brix::Value value);

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  AdminClient(std::shared_ptr<brix::MqttTransport> transport, std::string responseTopic,
              std::chrono::milliseconds timeout);
  [[nodiscard]] Outcome<brix::BrixMessagePtr> exchange(brix::BrixMessagePtr request,
                                                       std::string_view replyType);

  std::shared_ptr<brix::MqttTransport> transport_;
  std::unique_ptr<brix::SyncClient> sync_;
  std::string responseTopic_;
  std::string commandTopic_ = api::ApiAddress(api::kCommandMsgType).Serialize();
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
