// What the site registry integration tests share: a real broker, started transports, and an
// in-test registry that records the get requests it sees and answers them as the test says.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/sitebrix/api_client.hpp"
#include "support/mosquitto_broker.hpp"

namespace skelmor::testing {

inline constexpr std::string_view kRegistryCommandTopic = "pt:j1/mt:cmd/rt:app/rn:zentrix/ad:1";

inline std::shared_ptr<brix::MqttTransport> StartedTransport(const MosquittoBroker& broker,
                                                             const std::string& clientID) {
  auto created = brix::NewMqttTransport(broker.Uri(), clientID, "", "", true, 1, 1, nullptr);
  EXPECT_TRUE(created.has_value());
  std::shared_ptr<brix::MqttTransport> transport = std::move(*created);
  auto started = transport->Start(std::chrono::seconds(10));
  EXPECT_TRUE(started.has_value()) << started.error().Text();
  return transport;
}

// Publishes a message of value type "object" with `val` as its value.
inline void PublishObject(brix::MqttTransport& transport, std::string_view topic,
                          std::string_view type, const nlohmann::ordered_json& val,
                          const brix::BrixMessage* request = nullptr) {
  auto msg = brix::NewMessage(std::string(type), "zentrix", "object", val, std::nullopt,
                              std::nullopt, request);
  auto r = transport.PublishToTopic(topic, *msg);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
}

// Stands in for the hub core service on the command topic. Each request is recorded; `answer`
// gives the reply's type and value, or nothing to stay silent (as a service that is down).
class FakeRegistry {
 public:
  struct Reply {
    std::string type;
    nlohmann::ordered_json val;
  };
  using AnswerFn = std::function<std::optional<Reply>(const brix::BrixMessage& request)>;
  struct Seen {
    std::string topic;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };

  explicit FakeRegistry(const MosquittoBroker& broker, AnswerFn answer = {})
      : answer_(std::move(answer)) {
    auto created = brix::NewMqttTransport(broker.Uri(), "fake-registry", "", "", true, 1, 1, nullptr);
    EXPECT_TRUE(created.has_value());
    transport_ = std::move(*created);
    transport_->SetMessageHandler([this](std::string_view topic, const brix::Address&,
                                         const brix::BrixMessagePtr& msg,
                                         std::string_view payload) {
      AnswerFn respond;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(topic), std::string(payload), std::chrono::steady_clock::now()});
        respond = answer_;
      }
      if (!respond) return;
      if (auto reply = respond(*msg)) {
        auto response = brix::NewMessage(reply->type, "zentrix", "object", reply->val,
                                         std::nullopt, std::nullopt, msg.get());
        EXPECT_TRUE(transport_->RespondToRequest(*msg, *response).has_value());
      }
    });
    auto started = transport_->Start(std::chrono::seconds(10));
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    EXPECT_TRUE(transport_->Subscribe(kRegistryCommandTopic).has_value());
  }
  ~FakeRegistry() { transport_->Stop(); }

  void SetAnswer(AnswerFn answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // A get response with `param` as the site's components.
  static Reply SiteReply(nlohmann::ordered_json param, bool success = true) {
    return {"evt.pd7.response",
            {{"errors", nullptr}, {"cmd", "get"}, {"param", std::move(param)}, {"success", success}}};
  }

 private:
  mutable std::mutex mu_;
  AnswerFn answer_;          // guarded by mu_
  std::vector<Seen> seen_;   // guarded by mu_
  std::shared_ptr<brix::MqttTransport> transport_;
};

// A device as the registry writes it, with one service per address.
inline nlohmann::ordered_json DeviceJson(std::int64_t id, std::vector<std::string> addrs,
                                         std::optional<std::int64_t> room = std::nullopt,
                                         std::string model = "m") {
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    services["sv" + std::to_string(i)] = {{"addr", addrs[i]}, {"enabled", true}};
  }
  nlohmann::ordered_json device = {{"id", id},
                                   {"model", model},
                                   {"services", services},
                                   {"type", {{"type", "meter"}, {"subtype", "main_elec"}}}};
  if (room) device["room"] = *room;
  return device;
}

}  // namespace skelmor::testing
