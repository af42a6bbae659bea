// What a hub_load run sent, and its two renderings: a summary for people and one JSON line for
// scripts (the end-to-end benchmark reads it).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "hub_traffic.hpp"

namespace skelmor::tools {

struct SendTally {
  std::uint64_t sent = 0;    // handed to the client
  std::uint64_t acked = 0;   // QoS 1: acknowledged by the broker; QoS 0: written out
  std::uint64_t failed = 0;  // refused by the client or never completed
  std::array<std::uint64_t, kReadingKindCount> byKind{};
  std::map<std::string, std::uint64_t> byTopicType;  // "pt:j1/mt:evt", "pt:j1c1/mt:cmd", ...
  double seconds = 0;     // from the first message to the last one handed over
  double targetRate = 0;  // 0: unpaced
  int qos = 0;

  // Counts one message handed to the client.
  void Count(const HubMessage& msg);
  // Messages per second from the first to the last; the count itself for a single message.
  double AchievedRate() const;

  // "hub_load: sent 1000 messages in 1.00 s (999.9 msgs/s, target 1000/s), qos 1: ..." and one
  // line each for the kinds and the topic types.
  std::string Summary() const;
  // {"sent":1000,"acked":1000,"failed":0,"seconds":1.0,"rate":999.9,"target_rate":1000,
  //  "qos":1,"kinds":{"power":400,...},"topic_types":{"pt:j1/mt:evt":810,...}}
  std::string Json() const;
};

}  // namespace skelmor::tools
