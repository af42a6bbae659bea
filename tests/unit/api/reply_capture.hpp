// A reply sink that records what the Admin API would have published.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/reply_sink.hpp"

namespace skelmor::api::testing {

struct SentReply {
  std::string topic;  // the response topic, or the serialised event address
  brix::BrixMessage reply;
};

class ReplyCapture final : public ReplySink {
 public:
  [[nodiscard]] brix::Result<void> RespondToRequest(const brix::BrixMessage& request,
                                                    const brix::BrixMessage& reply) override {
    return record(request.ResponseToTopic, reply);
  }
  [[nodiscard]] brix::Result<void> Publish(brix::Address address,
                                           const brix::BrixMessage& reply) override {
    return record(address.Serialize(), reply);
  }

  // The next sends fail with this text.
  void FailWith(std::string text) { failure_ = std::move(text); }

  std::vector<SentReply> sent;

 private:
  brix::Result<void> record(std::string topic, const brix::BrixMessage& reply) {
    if (failure_) return brix::Fail("{}", *failure_);
    sent.push_back({std::move(topic), reply});
    return {};
  }
  std::optional<std::string> failure_;
};

}  // namespace skelmor::api::testing
