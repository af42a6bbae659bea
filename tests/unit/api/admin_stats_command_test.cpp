// "cmd.tsdb.get_stats" over a real Integration without a broker: the reply's form and order.
#include <gtest/gtest.h>

#include "unit/api/admin_fixture.hpp"

namespace skelmor::api::testing {
namespace {

class StatsCommandTest : public AdminFixture {};

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(StatsCommandTest, ReportHasTheAgreedFormWithProcessesById) {
  AddProcess(Record(4), false);
  AddProcess(Record(2), true);
  // The value is not read: any value type is answered alike.
  for (const char* valueType : {"null", "string", "object"}) {
    SCOPED_TRACE(valueType);
    brix::BrixMessage request = Command("cmd.tsdb.get_stats", valueType);
    request.ValueObj = "{not json";
    const brix::BrixMessage* reply = Send(request);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Interface, "evt.tsdb.stats_report");
    EXPECT_EQ(reply->ValueType, "object");
    EXPECT_EQ(reply->CorrelationID, "uid-1");
    auto json = reply->SerializeToJson();
    ASSERT_TRUE(json.has_value());
    const auto report = nlohmann::ordered_json::parse(*json).at("val");
    EXPECT_EQ(keysOf(report), (std::vector<std::string>{"uptime_s", "rss_kb", "processes"}));
    EXPECT_TRUE(report.at("uptime_s").is_number_unsigned());
    EXPECT_GT(report.at("rss_kb").get<std::uint64_t>(), 0u);
    const auto& processes = report.at("processes");
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].at("id"), 2);
    EXPECT_EQ(processes[1].at("id"), 4);
    // A process that never received or wrote anything (the form itself: process_stats_test).
    EXPECT_EQ(processes[1].dump(),
              pipeline::ToJson(pipeline::ProcessStats{.id = 4, .name = "p4", .state = "LOADED"}).dump());
    EXPECT_EQ(processes[0].at("state"), "INITIALIZED");
  }
}

}  // namespace
}  // namespace skelmor::api::testing
