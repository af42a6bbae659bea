// Collection through the built service binary: a hub reading published on the real broker is
// filtered, tagged with its device from the site registry simulator and stored in a real influxd.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "integration/tsdb/storage/influxdb_v1/influx_v1_storage.hpp"
#include "service_fixture.hpp"
#include "support/influxdb_server.hpp"

namespace skelmor {
namespace {

using namespace std::chrono_literals;
using skelmor::testing::ChildProcess;
using skelmor::testing::Eventually;
using skelmor::testing::InfluxdbEnvironment;
using skelmor::testing::RegistryEnvironment;

[[maybe_unused]] auto* const kServers =
    ::testing::AddGlobalTestEnvironment(skelmor::testing::NewServiceEnvironment());
[[maybe_unused]] auto* const kInfluxdb =
    ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

constexpr const char* kDatabase = "collection_e2e";
constexpr const char* kMainMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

std::string text(const storage::QueryValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<storage::RawJson>(&v)) return n->text;
  return "?";
}

class ServiceCollectionTest : public skelmor::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    installCollectingProcesses(InfluxdbEnvironment::Server().Url(), kDatabase);
  }

  // The rows of `statement`'s first series in the test database.
  std::vector<std::vector<storage::QueryValue>> rows(std::string_view statement) {
    auto db =
        storage::NewInfluxV1Storage(InfluxdbEnvironment::Server().Url(), "", "", kDatabase, "raw");
    if (!db) return {};
    auto answer = (*db)->RunQuery(statement);
    if (answer.Err || !answer.Value || answer.Value->Results.empty() ||
        answer.Value->Results[0].Series.empty()) {
      return {};
    }
    return answer.Value->Results[0].Series[0].Values;
  }
};

TEST_F(ServiceCollectionTest, MeterReadingIsStoredWithItsDeviceTagsAndSigtermEndsCleanly) {
  ChildProcess service = start();
  ASSERT_TRUE(Eventually(
      [&] { return service.ReadLog().find("<boot> Process ID=1 started") != std::string::npos; },
      30s))
      << service.ReadLog();

  auto created = brix::NewMqttTransport(RegistryEnvironment::Broker().Uri(), "hub-meter", "", "",
                                        true, 1, 1, nullptr);
  ASSERT_TRUE(created.has_value());
  auto publisher = std::move(*created);
  ASSERT_TRUE(publisher->Start(10s).has_value());
  auto reading = brix::NewMessage("evt.meter.report", "meter_elec", "float", 1234.5,
                                  brix::Props{{"unit", "W"}}, std::nullopt, nullptr);
  ASSERT_TRUE(publisher->PublishToTopic(kMainMeterTopic, *reading).has_value());

  const std::string select = R"(SELECT "value","dev_id","dev_type","location_id","service" )"
                             R"(FROM "gen_raw"."electricity_meter_power")";
  ASSERT_TRUE(Eventually([&] { return !rows(select).empty(); }, 15s, 200ms)) << service.ReadLog();
  auto stored = rows(select);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].size(), 6u);
  EXPECT_EQ(text(stored[0][1]), "1234.5");
  EXPECT_EQ(text(stored[0][2]), "1");                // the main meter
  EXPECT_EQ(text(stored[0][3]), "meter.main_elec");  // its type
  EXPECT_EQ(text(stored[0][4]), "1");                // the utility room
  EXPECT_EQ(text(stored[0][5]), "meter_elec");
  publisher->Stop();

  service.Signal(SIGTERM);
  ASSERT_EQ(service.WaitExit(15s), 0);
  const std::string log = service.ReadLog();
  EXPECT_NE(log.find("Received signal terminated"), std::string::npos);
  EXPECT_NE(log.find("<tsdb> Process ID=1 stopped"), std::string::npos);
  EXPECT_NE(log.find("\t+++ Stop Skelmor v1.3.6 +++"), std::string::npos);
}

}  // namespace
}  // namespace skelmor
