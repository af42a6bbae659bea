/*
 * Connects a command line tool to the service over MQTT, sends it commands and turns the outcome
 * into a reply or a Failure with an exit code. Connect must succeed first: it starts the
 * transport, subscribes to a response topic of its own and hands both to the new client. After
 * that, exchange sends a request and checks the reply that arrives on that topic, while Send
 * publishes without waiting. The free functions build commands and extract the value of a reply as
 * JSON.
 */
#include "admin_client.hpp"

#include <fmt/format.h>

#include "brixlib/uuid.hpp"

namespace skelmor::ctl {

Outcome<std::unique_ptr<AdminClient>> AdminClient::Connect(const GlobalOptions& options) {
  // The random part keeps the client id and the response topic apart from every other client.
  std::string id = brix::NewUUIDv4().substr(0, 8);
  auto created = brix::NewMqttTransport(options.broker, "skelmorctl_" + id, options.username,
                                        options.password, true, 1, 1, nullptr);
  if (!created) {
    return std::unexpected(Failure{
        kExitFailure, fmt::format("broker {}: {}", options.broker, created.error().Text())});
  }
  std::shared_ptr<brix::MqttTransport> transport = std::move(*created);
  // A person waits at the shell: one attempt, no back-off.
  transport->SetStartFailRetryCount(1);
  // The same timeout is passed on for subscribing, for connecting and later for each exchange, so
  // a slow broker can make the user wait longer than one timeout in total.
  transport->SetSubscribeTimeout(options.timeout);
  if (auto started = transport->Start(options.timeout); !started) {
    return std::unexpected(Failure{
        kExitFailure,
        fmt::format("cannot connect to broker {}: {}", options.broker, started.error().Text())});
  }
  // Built from the same random id as the client id, so replies to parallel runs of the tool do not
  // mix.
  std::string responseTopic = fmt::format("pt:j1/mt:rsp/rt:app/rn:skelmorctl_{}/ad:1", id);
  if (auto subscribed = transport->Subscribe(responseTopic); !subscribed) {
    transport->Stop();
    return std::unexpected(Failure{
        kExitFailure, fmt::format("subscribe {}: {}", responseTopic, subscribed.error().Text())});
  }
  return std::unique_ptr<AdminClient>(
      new AdminClient(std::move(transport), std::move(responseTopic), options.timeout));
}

// sync_ is built from the transport_ member because the parameter has been moved from by then;
// transport_ must therefore stay declared before sync_ in the class.
AdminClient::AdminClient(std::shared_ptr<brix::MqttTransport> transport, std::string responseTopic,
                         std::chrono::milliseconds timeout)
    : transport_(std::move(transport)),
      sync_(brix::NewSyncClient(transport_)),
      responseTopic_(std::move(responseTopic)),
      timeout_(timeout) {}

AdminClient::~AdminClient() {
  // The sync client is built on the transport, so it is released before the transport stops.
  sync_.reset();
  transport_->Stop();
}

brix::BrixMessagePtr NewCommand(std::string_view interface, std::string_view valueType,
                                brix::Value value) {
  return brix::NewMessage(std::string(interface), std::string(api::kServiceName),
                          std::string(valueType), std::move(value), std::nullopt, std::nullopt,
                          nullptr);
}

Outcome<brix::BrixMessagePtr> AdminClient::exchange(brix::BrixMessagePtr request,
                                                    std::string_view replyType) {
  // Tells the service where to reply; it must be the topic that Connect subscribed to, or the
  // answer would not arrive here.
  request->ResponseToTopic = responseTopic_;
  auto reply = sync_->SendReqRespBrix(commandTopic_, responseTopic_, *request, timeout_, false);
  if (!reply) {
    // Without a subscription of the request's own, the one Unreachable failure is "timeout".
    if (reply.error().Kind() == brix::ErrorKind::Unreachable) {
      return std::unexpected(
          Failure{kExitNoAnswer,
                  fmt::format("no answer from the service within {}", DurationText(timeout_))});
    }
    return std::unexpected(Failure{kExitFailure, reply.error().Text()});
  }
  const brix::BrixMessage& answer = **reply;
  // Checked before the expected type, so that the service's own error text reaches the user
  // instead of an "unexpected reply" message. If the report holds no string, its raw value is
  // shown.
  if (answer.Interface == api::kErrorReport) {
    auto text = answer.GetStringValue();
    return std::unexpected(Failure{
        kExitErrorReply, fmt::format("error reply: {}", text ? *text : ReplyValueJson(answer))});
  }
  if (answer.Interface != replyType) {
    return std::unexpected(Failure{kExitFailure, fmt::format("unexpected reply {} (expected {})",
                                                             answer.Interface, replyType)});
  }
  return *reply;
}

// Sets no response topic and waits for no answer, so success means the transport took the message,
// not that the service carried it out.
Outcome<void> AdminClient::Send(std::string_view interface, std::string_view valueType,
                                brix::Value value) {
  auto request = NewCommand(interface, valueType, std::move(value));
  if (auto sent = transport_->PublishToTopic(commandTopic_, *request); !sent) {
    return std::unexpected(Failure{kExitFailure, sent.error().Text()});
  }
  return {};
}

// Returns the stored object text when there is one. Other values are obtained by serializing the
// whole message and taking its "val" member; if that fails or the member is absent, the result is
// "null", which is still valid JSON.
std::string ReplyValueJson(const brix::BrixMessage& reply) {
  if (!reply.ValueObj.empty()) return reply.ValueObj;
  auto whole = reply.SerializeToJson();
  if (!whole) return "null";
  auto parsed = nlohmann::ordered_json::parse(*whole, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("val")) return "null";
  return parsed["val"].dump();
}

Outcome<nlohmann::ordered_json> ReplyValue(const brix::BrixMessage& reply) {
  // The false argument turns off parse exceptions; bad input gives a discarded value, tested next.
  auto parsed = nlohmann::ordered_json::parse(ReplyValueJson(reply), nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected(
        Failure{kExitFailure, fmt::format("{}: reply value is not JSON", reply.Interface)});
  }
  return parsed;
}

// 2000 ms gives "2s", 1500 gives "1.5s" and 250 gives "250ms". Zero is a multiple of 1000 and
// gives "0s".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
  return fmt::format("{}ms", d.count());
}

}  // namespace skelmor::ctl
