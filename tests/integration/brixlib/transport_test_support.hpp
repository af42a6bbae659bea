// Shared pieces of the transport and request tests: a log capture, a bare MQTT client for
// publishing raw bytes and watching what the transport sends, and transports tuned for tests.
#pragma once

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brixlib/log.hpp"
#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "support/child_process.hpp"
#include "support/thread_count.hpp"

namespace brix::testing {

using namespace std::chrono_literals;
using skelmor::testing::Eventually;
using skelmor::testing::ThreadCount;

// Collects the messages of all log entries at `level` and above while it lives.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) : state_(std::make_shared<State>()) {
    auto& logger = log::Logger::Instance();
    logger.SetFormatter(std::make_unique<MessageOnly>());
    logger.SetOutput(std::make_unique<Sink>(state_));
    logger.SetLevel(level);
  }
  ~LogCapture() {
    auto& logger = log::Logger::Instance();
    logger.SetOutput(std::make_unique<log::StderrOutput>());
    logger.SetLevel(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Runs `hook` on the logging thread for every line, before the line is stored: a test can act
  // at the exact moment the code under test reaches a log line.
  void OnLine(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(state_->mu);
    state_->hook = std::move(hook);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  // Lines that contain `fragment`.
  int Count(std::string_view fragment) const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(std::count_if(
        state_->lines.begin(), state_->lines.end(),
        [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
  }
  // Lines that are exactly `line`.
  int CountLine(std::string_view line) const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(std::count(state_->lines.begin(), state_->lines.end(), line));
  }
  bool WaitFor(std::string_view fragment, int count = 1,
               std::chrono::milliseconds timeout = 10s) const {
    return Eventually([&] { return Count(fragment) >= count; }, timeout);
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> hook;
  };
  class MessageOnly final : public log::Formatter {
   public:
    std::string Format(const log::Entry& entry) const override {
      return std::string(entry.message) + "\n";
    }
  };
  class Sink final : public log::Output {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void Write(std::string_view line) override {
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lock(state_->mu);
      if (state_->hook) state_->hook(line);
      state_->lines.emplace_back(line);
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

// A plain MQTT client: publishes raw bytes and records what arrives on its subscriptions.
class RawClient {
 public:
  RawClient(const std::string& uri, const std::string& clientID) : client_(uri, clientID) {
    client_.set_message_callback([this](mqtt::const_message_ptr msg) {
      std::lock_guard lock(mu_);
      received_.emplace_back(msg->get_topic(), msg->get_payload());
    });
    client_.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
  }
  ~RawClient() {
    try {
      client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }

  void Subscribe(const std::string& topic) { client_.subscribe(topic, 1)->wait(); }
  // Waits until the broker has the message (QoS 1).
  void Publish(const std::string& topic, const std::string& payload) {
    client_.publish(topic, payload.data(), payload.size(), 1, false)->wait();
  }
  std::vector<std::pair<std::string, std::string>> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    return Eventually([&] { return Received().size() >= count; }, timeout);
  }

 private:
  mqtt::async_client client_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> received_;  // guarded by mu_
};

// Records what a transport's message handler receives.
class Inbox {
 public:
  struct Item {
    std::string topic;
    Address addr;
    BrixMessagePtr msg;
    std::string payload;
  };

  MessageHandler Handler() {
    return [this](std::string_view topic, const Address& addr, const BrixMessagePtr& msg,
                  std::string_view payload) {
      std::lock_guard lock(mu_);
      items_.push_back({std::string(topic), addr, msg, std::string(payload)});
    };
  }
  std::vector<Item> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::string> Interfaces() const {
    std::vector<std::string> out;
    for (const Item& item : Items()) out.push_back(item.msg->Interface);
    return out;
  }
  bool WaitCount(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    return Eventually([&] { return Items().size() >= count; }, timeout);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Item> items_;  // guarded by mu_
};

// A transport with test-sized waits; not started.
inline std::shared_ptr<MqttTransport> NewTestTransport(const std::string& uri,
                                                       const std::string& clientID,
                                                       ErrorHandler onError = {},
                                                       const std::string& password = {}) {
  auto transport = NewMqttTransport(uri, clientID, password.empty() ? "" : "tester", password, true,
                                    1, 1, std::move(onError));
  if (!transport) {
    ADD_FAILURE() << transport.error().Text();
    return nullptr;
  }
  (*transport)->SetConnectPauseUnit(1ms);
  (*transport)->SetSubscribeTimeout(5s);
  return std::move(*transport);
}

// A started transport with test-sized waits, or null after a test failure.
inline std::shared_ptr<MqttTransport> StartTestTransport(const std::string& uri,
                                                         const std::string& clientID,
                                                         MessageHandler handler = {},
                                                         ErrorHandler onError = {}) {
  auto transport = NewTestTransport(uri, clientID, std::move(onError));
  if (!transport) return nullptr;
  transport->SetMessageHandler(std::move(handler));
  if (auto started = transport->Start(5s); !started) {
    ADD_FAILURE() << "start " << clientID << ": " << started.error().Text();
    return nullptr;
  }
  return transport;
}

// The JSON of a small event message with the given interface.
inline std::string EventJson(const std::string& interface, const std::string& service = "svc") {
  auto json = NewMessage(interface, service, "string", Value{std::string("v")}, std::nullopt,
                         std::nullopt, nullptr)
                  ->SerializeToJson();
  return json ? *json : std::string();
}

}  // namespace brix::testing
