// Where the Admin API's replies go: the bus in the service, a recording sink in tests.
#pragma once

#include "brixlib/address.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"

namespace skelmor::api {

// Replies are delivered from the Admin API's command task only, one at a time.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Publishes `reply` on the request's response topic.
  [[nodiscard]] virtual brix::Result<void> RespondToRequest(const brix::BrixMessage& request,
                                                            const brix::BrixMessage& reply) = 0;
  // Publishes `reply` on the topic of `address`.
  [[nodiscard]] virtual brix::Result<void> Publish(brix::Address address,
                                                   const brix::BrixMessage& reply) = 0;
};

// Refuses every send ("not connected"): the sink of an Admin API without a bus connection.
class NoReplySink final : public ReplySink {
 public:
  [[nodiscard]] brix::Result<void> RespondToRequest(const brix::BrixMessage&,
                                                    const brix::BrixMessage&) override {
    return brix::Fail("not connected");
  }
  [[nodiscard]] brix::Result<void> Publish(brix::Address, const brix::BrixMessage&) override {
    return brix::Fail("not connected");
  }
};

// Sends through a transport the caller keeps alive for the sink's lifetime.
class TransportReplySink final : public ReplySink {
 public:
  explicit TransportReplySink(brix::MqttTransport& transport) : transport_(transport) {}

  [[nodiscard]] brix::Result<void> RespondToRequest(const brix::BrixMessage& request,
                                                    const brix::BrixMessage& reply) override {
    return transport_.RespondToRequest(request, reply);
  }
  [[nodiscard]] brix::Result<void> Publish(brix::Address address,
                                           const brix::BrixMessage& reply) override {
    return transport_.Publish(std::move(address), reply);
  }

 private:
  brix::MqttTransport& transport_;
};

}  // namespace skelmor::api
