/*
 * Feeds five hand-made messages to a SendTally and checks that its text summary and its JSON
 * report the same numbers.
 */
#include "send_tally.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace skelmor::tools {
namespace {

TEST(SendTallyTest, CountsKindsAndTopicTypesInBothRenderings) {
  SendTally tally{.seconds = 2, .targetRate = 2, .qos = 1};
  // The payloads are empty because the expected output depends on kind and topic alone. A topic
  // type is the first two parts of a topic, so the three pt:j1/mt:evt messages share one count
  // although their services differ.
  const HubMessage kSent[] = {
      {ReadingKind::Power, false, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", ""},
      {ReadingKind::Power, true, "pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", ""},
      {ReadingKind::Energy, false, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", ""},
      {ReadingKind::SetPoint, false, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:thermostat/ad:7_0", ""},
      {ReadingKind::Humidity, false, "pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_humid/ad:5_1", ""},
  };
  for (const auto& msg : kSent) tally.Count(msg);
  // Outcomes are set from outside, separately from the counting of messages.
  tally.acked = 4;
  tally.failed = 1;

  EXPECT_EQ(tally.Summary(),
            "hub_load: sent 5 messages in 2.00 s (2.0 msgs/s, target 2/s), qos 1: 4 acknowledged, "
            "1 failed\n"
            "  by kind: power 2, energy 1, temperature 0, humidity 1, setpoint 1\n"
            "  by topic type: pt:j1/mt:cmd 1, pt:j1/mt:evt 3, pt:j1c1/mt:evt 1\n");
  const auto json = nlohmann::json::parse(tally.Json());
  EXPECT_EQ(json.at("sent"), 5);
  EXPECT_EQ(json.at("acked"), 4);
  EXPECT_EQ(json.at("failed"), 1);
  // 2.0 is the 4 acknowledged messages over 2 s; all 5 would give 2.5.
  EXPECT_EQ(json.at("rate"), 2.0);
  EXPECT_EQ(
      json.at("kinds"),
      (nlohmann::json{
          {"power", 2}, {"energy", 1}, {"temperature", 0}, {"humidity", 1}, {"setpoint", 1}}));
  EXPECT_EQ(json.at("topic_types"),
            (nlohmann::json{{"pt:j1/mt:cmd", 1}, {"pt:j1/mt:evt", 3}, {"pt:j1c1/mt:evt", 1}}));
}

}  // namespace
}  // namespace skelmor::tools
