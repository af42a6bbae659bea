/*
 * Counts the messages of a run and renders the totals as text or as JSON. The sender calls Count
 * for each message, which raises the total and the counters by kind and by topic type, and sets
 * the other fields itself. Summary and Json read those fields and change nothing, so they belong
 * after the last delivery is settled.
 */
#include "send_tally.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace skelmor::tools {
namespace {

// The payload and message type segments that start every topic: "pt:j1/mt:evt".
std::string topicType(std::string_view topic) {
  // "pt:j1/mt:evt/rt:dev" is cut at its second slash, giving "pt:j1/mt:evt". A topic with fewer
  // than two slashes is returned whole.
  const std::size_t first = topic.find('/');
  if (first == std::string_view::npos) return std::string(topic);
  return std::string(topic.substr(0, topic.find('/', first + 1)));
}

}  // namespace

void SendTally::Count(const HubMessage& msg) {
  ++sent;
  ++byKind[static_cast<std::size_t>(msg.kind)];
  ++byTopicType[topicType(msg.topic)];
}

// 1000 messages over 0.999 s give 999 / 0.999 = 1000 per second. A zero time falls back to the
// count, which avoids a division by zero.
double SendTally::AchievedRate() const {
  // N messages span N - 1 gaps between the first and the last.
  return sent > 1 && seconds > 0 ? static_cast<double>(sent - 1) / seconds
                                 : static_cast<double>(sent);
}

std::string SendTally::Summary() const {
  std::string text = fmt::format(
      "hub_load: sent {} messages in {:.2f} s ({:.1f} msgs/s, target {}), qos {}: {} {}, {} "
      "failed\n",
      sent, seconds, AchievedRate(),
      targetRate > 0 ? fmt::format("{:g}/s", targetRate) : std::string("unpaced"), qos, acked,
      qos > 0 ? "acknowledged" : "written", failed);
  text += "  by kind:";
  for (std::size_t i = 0; i < kReadingKindCount; ++i) {
    text += fmt::format(" {} {}{}", ReadingKindName(static_cast<ReadingKind>(i)), byKind[i],
                        i + 1 < kReadingKindCount ? "," : "\n");
  }
  text += "  by topic type:";
  std::size_t n = 0;
  for (const auto& [type, count] : byTopicType) {
    text += fmt::format(" {} {}{}", type, count, ++n < byTopicType.size() ? "," : "");
  }
  return text + "\n";
}

std::string SendTally::Json() const {
  nlohmann::ordered_json json = {
      {"sent", sent},       {"acked", acked},         {"failed", failed},
      {"seconds", seconds}, {"rate", AchievedRate()}, {"target_rate", targetRate},
      {"qos", qos}};
  // ordered_json keeps its members in a vector, so adding "topic_types" may move this object; do
  // not use the reference after that.
  auto& kinds = json["kinds"] = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < kReadingKindCount; ++i) {
    kinds[std::string(ReadingKindName(static_cast<ReadingKind>(i)))] = byKind[i];
  }
  json["topic_types"] = byTopicType;
  return json.dump();
}

}  // namespace skelmor::tools
