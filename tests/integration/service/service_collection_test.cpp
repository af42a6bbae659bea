// Collection through the built service binary: a hub reading published on the real broker is
// filtered, tagged with its device from the site registry simulator and stored in a real influxd.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>

#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "storage/influxdb_v1/influx_v1_storage.hpp"
#include "service_fixture.hpp"
#include "stored_rows.hpp"
#include "support/influxdb_server.hpp"

namespace skelmor {
namespace {

using namespace std::chrono_literals;
using skelmor::testing::CellText;
using skelmor::testing::ChildProcess;
using skelmor::testing::Eventually;
using skelmor::testing::InfluxdbEnvironment;
using skelmor::testing::RegistryEnvironment;

// GoogleTest takes ownership of a registered environment, so nothing here deletes it. The variable
// exists to make the registration run during static initialization, ahead of the tests.
// Environments are set up in the order they were registered and torn down in reverse, so the
// broker and simulator come up before influxd.
[[maybe_unused]] auto* const kServers =
    ::testing::AddGlobalTestEnvironment(skelmor::testing::NewServiceEnvironment());
[[maybe_unused]] auto* const kInfluxdb =
    ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

// The first test expects exactly one row here, so the compressed reading test writes to a database
// of its own.
constexpr const char* kDatabase = "collection_e2e";
constexpr const char* kMainMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

class ServiceCollectionTest : public skelmor::testing::ServiceTest {
 protected:
  // The base SetUp has to run first: it creates the directories and writes a process list with
  // Autostart off, which installCollectingProcesses then replaces with a started one. Without the
  // debug level, collectingWithSite would wait its full 30 seconds for a line that is not logged.
  void SetUp() override {
    ServiceTest::SetUp();
    installCollectingProcesses(InfluxdbEnvironment::Server().Url(), kDatabase);
    // The site loads beside the boot; at debug level the service says when it is there.
    editConfig([](nlohmann::ordered_json& config) { config["log_level"] = "debug"; });
  }

  // The rows of `statement`'s first series in `database`.
  std::vector<std::vector<storage::QueryValue>> rows(std::string_view statement,
                                                     const std::string& database = kDatabase) {
    return skelmor::testing::StoredRows(InfluxdbEnvironment::Server().Url(), database, statement);
  }

  // Returns null when the transport can't be created or isn't started within 10 seconds, so
  // callers assert on it before publishing. The move is needed because the unique_ptr sits inside
  // the returned result and can't be copied.
  std::unique_ptr<brix::MqttTransport> startedPublisher() {
    auto created = brix::NewMqttTransport(RegistryEnvironment::Broker().Uri(), "hub-meter", "", "",
                                          true, 1, 1, nullptr);
    if (!created || !(*created)->Start(10s)) return nullptr;
    return std::move(*created);
  }

  // The reading holds a value and a unit but no device fields, so the device tags found in the
  // stored row must have been added by the service.
  static brix::BrixMessagePtr powerReading(double watts) {
    return brix::NewMessage("evt.meter.report", "meter_elec", "float", watts,
                            brix::Props{{"unit", "W"}}, std::nullopt, nullptr);
  }
};

TEST_F(ServiceCollectionTest, MeterReadingIsStoredWithItsDeviceTagsAndSigtermEndsCleanly) {
  ChildProcess service = start();
  // Publishing has to wait for this: a reading that arrives before the site is loaded could be
  // stored without its device tags.
  ASSERT_TRUE(collectingWithSite(service)) << service.ReadLog();

  auto publisher = startedPublisher();
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->PublishToTopic(kMainMeterTopic, *powerReading(1234.5)).has_value());

  // The two literals join into one statement, and the space before the first closing parenthesis
  // keeps the column list apart from FROM.
  const std::string select = R"(SELECT "value","dev_id","dev_type","location_id","service" )"
                             R"(FROM "gen_raw"."electricity_meter_power")";
  // Storage is asynchronous and the flush runs once a second, hence the polling.
  ASSERT_TRUE(Eventually([&] { return !rows(select).empty(); }, 15s, 200ms)) << service.ReadLog();
  auto stored = rows(select);
  ASSERT_EQ(stored.size(), 1u);
  // InfluxQL puts the time in front of the selected columns, so five columns give six cells and
  // "value" is at index 1.
  ASSERT_EQ(stored[0].size(), 6u);
  EXPECT_EQ(CellText(stored[0][1]), "1234.5");
  EXPECT_EQ(CellText(stored[0][2]), "1");                // the main meter
  EXPECT_EQ(CellText(stored[0][3]), "meter.main_elec");  // its type
  EXPECT_EQ(CellText(stored[0][4]), "1");                // the utility room
  EXPECT_EQ(CellText(stored[0][5]), "meter_elec");
  publisher->Stop();

  service.Signal(SIGTERM);
  ASSERT_EQ(service.WaitExit(15s), 0);
  // Read after the exit, so that the last shutdown lines are in it.
  const std::string log = service.ReadLog();
  EXPECT_NE(log.find("Received signal terminated"), std::string::npos);
  EXPECT_NE(log.find("<tsdb> Process ID=1 stopped"), std::string::npos);
  EXPECT_NE(log.find("\t+++ Stop Skelmor v1.3.6 +++"), std::string::npos);
}

TEST_F(ServiceCollectionTest, CompressedReadingCarriesTheDeviceTagsOfAPlainOne) {
  // The same main meter reports once plainly and once gzip-compressed ("j1c1").
  constexpr const char* kGzipDatabase = "collection_gzip";
  constexpr const char* kCompressedTopic = "pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
  // This starts again from the installed defaults and overwrites the list written by SetUp, so the
  // new database and the extra selector both apply.
  installCollectingProcesses(
      InfluxdbEnvironment::Server().Url(), kGzipDatabase, [](nlohmann::ordered_json& record) {
        // The nested braces form one JSON object, appended to the selectors the record already
        // has. The main meter's plain topic doesn't match this filter, because its first level is
        // "pt:j1".
        record["Selectors"].push_back({{"ID", 9}, {"Topic", "pt:j1c1/mt:evt/rt:dev/#"}});
      });
  ChildProcess service = start();
  ASSERT_TRUE(collectingWithSite(service)) << service.ReadLog();

  auto publisher = startedPublisher();
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->PublishToTopic(kMainMeterTopic, *powerReading(100.5)).has_value());
  // The message is built exactly like the plain one; the topic alone asks for compression.
  ASSERT_TRUE(publisher->PublishToTopic(kCompressedTopic, *powerReading(200.5)).has_value());

  const std::string select = R"(SELECT "value","dev_id","dev_type","location_id" )"
                             R"(FROM "gen_raw"."electricity_meter_power")";
  ASSERT_TRUE(Eventually([&] { return rows(select, kGzipDatabase).size() == 2; }, 15s, 200ms))
      << service.ReadLog();
  // Keyed by value, so the order of the rows doesn't matter. A missing reading shows up below as
  // an empty tag list, since operator[] inserts one, and fails the comparison.
  std::map<std::string, std::vector<std::string>> tagsByValue;
  for (const auto& row : rows(select, kGzipDatabase)) {
    ASSERT_EQ(row.size(), 5u);
    tagsByValue[CellText(row[1])] = {CellText(row[2]), CellText(row[3]), CellText(row[4])};
  }
  const std::vector<std::string> mainMeter = {"1", "meter.main_elec", "1"};
  EXPECT_EQ(tagsByValue["100.5"], mainMeter);
  EXPECT_EQ(tagsByValue["200.5"], mainMeter) << "the compressed reading";
  publisher->Stop();
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
}  // namespace skelmor
