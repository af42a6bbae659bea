// A collection process on the InfluxDB 2.x and CSV storages, end to end: a real Mosquitto
// broker, the process's own connection, the default transform and the writer, into the fake
// 2.x server or a CSV directory.
#include <gtest/gtest.h>

#include "integration/metadata/registry_fixture.hpp"
#include "pipeline/process.hpp"
#include "support/child_process.hpp"
#include "support/csv_reader.hpp"
#include "support/fake_influxdb_v2.hpp"
#include "support/log_capture.hpp"
#include "support/memory_metadata_store.hpp"
#include "support/mosquitto_broker.hpp"

namespace skelmor::pipeline {
namespace {

using namespace std::chrono_literals;
namespace st = skelmor::testing;

// The tests publish one meter reading over MQTT, let a running process carry it to its storage,
// then read it back from the fake server or the CSV directory. The fixture supplies the broker, a
// separate publishing connection and an in-memory metadata store, while each test completes the
// configuration for its own storage. Delivery and writing run beside the test, so results are
// polled with Eventually before they are checked.
const std::string kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

class ProcessBackendsTest : public ::testing::Test {
 protected:
  // The broker comes first because the publisher connects to it here and configFor reads its
  // address later.
  void SetUp() override {
    broker_.Start();
    // The store is keyed by the full topic. The device and location numbers come back later as the
    // text tags "2" and "5".
    store_->Set(kMeterTopic, metadata::ServiceMetaRec{.Address = kMeterTopic,
                                                      .DeviceID = 2,
                                                      .LocationID = 5,
                                                      .DeviceType = "meter.main_elec"});
    publisher_ = st::StartedTransport(broker_, "meter-publisher");
  }
  void TearDown() override { publisher_->Stop(); }

  // Every point goes to the storage as soon as it is made (batches of one).
  ProcessConfig configFor(std::string storageType) {
    // The selector must cover kMeterTopic, or no reading reaches the process. The fields that say
    // where the data goes are left to each test.
    return ProcessConfig{
        .ID = 4,
        .MqttBrokerAddr = broker_.Uri(),
        .BatchMaxSize = 1,
        .SaveInterval = 1000,
        .Filters = std::vector<Filter>{{.ID = 1, .IsAtomic = true}},
        .Selectors = std::vector<Selector>{{.ID = 1, .Topic = "pt:j1/mt:evt/rt:dev/#"}},
        .InitDb = true,
        .Profile = "raw",
        .StorageType = std::move(storageType)};
  }
  std::unique_ptr<Process> started(ProcessConfig config) {
    auto process = NewProcess(std::move(config), {});
    // Set before Start; otherwise the process would make a registry store on its own connection.
    process->SetMetadataStore(store_);
    auto result = process->Start();
    // ASSERT_* cannot be used in a function that returns a value, so a failed start is only
    // recorded here and callers assert the running state themselves.
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    return process;
  }
  void publishMeter(double watts) {
    auto msg = brix::NewMessage("evt.meter.report", "meter_elec", "float", watts,
                                brix::Props{{"unit", "W"}}, std::nullopt, nullptr);
    auto sent = publisher_->PublishToTopic(kMeterTopic, *msg);
    // A failure here leaves only this helper; the test body carries on.
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  }

  st::MosquittoBroker broker_;
  std::shared_ptr<st::MemoryMetadataStore> store_ = std::make_shared<st::MemoryMetadataStore>();
  std::shared_ptr<brix::MqttTransport> publisher_;
};

TEST_F(ProcessBackendsTest, MeterReadingIsStoredInInfluxDB2) {
  st::FakeInfluxdbV2 server("hub-token");
  server.Start();
  ProcessConfig config = configFor("influxdbV2");
  config.InfluxAddr = server.Url();
  config.InfluxPassword = server.Token();
  config.InfluxDB = "hub_org";
  auto process = started(config);
  ASSERT_EQ(process->State(), kStateRunning);
  EXPECT_EQ(server.Organizations(), std::vector<std::string>{"hub_org"});
  // The whole map is compared, so an additional bucket under the "raw" profile would fail too.
  EXPECT_EQ(server.Buckets("hub_org"), (std::map<std::string, std::int64_t>{
                                           {"gen_raw", 145152000}, {"gen_default", 145152000}}));

  publishMeter(1234.5);
  ASSERT_TRUE(st::Eventually([&] { return !server.Points("hub_org", "gen_raw").empty(); }));
  auto points = server.Points("hub_org", "gen_raw");
  // Must be an ASSERT: the checks below index points[0].
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].measurement, "electricity_meter_power");
  EXPECT_EQ(points[0].fields.at("value"), st::LineFieldValue(1234.5));
  EXPECT_EQ(points[0].tags.at("dev_id"), "2");
  EXPECT_EQ(points[0].tags.at("location_id"), "5");
  EXPECT_EQ(points[0].tags.at("dev_type"), "meter.main_elec");
  EXPECT_EQ(points[0].tags.at("topic"), kMeterTopic);
  ASSERT_TRUE(process->Stop().has_value());

  // The organisation exists now: a second process with database initialisation fails to start
  // with the server's error.
  auto second = NewProcess(config, {});
  // started() is not used for this process because it expects Start to succeed.
  second->SetMetadataStore(store_);
  auto result = second->Start();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "organization with name hub_org already exists");
  EXPECT_EQ(second->State(), kStateInitFailed);
}

TEST_F(ProcessBackendsTest, MeterReadingIsStoredInCsvWithAndWithoutInitialisation) {
  for (bool initDb : {true, false}) {
    SCOPED_TRACE(initDb ? "with initialisation" : "without initialisation (mended)");
    // A new directory for each round keeps the count at exactly one record.
    st::TempDir dir("skelmor-csv-process");
    ProcessConfig config = configFor("csv");
    config.StoragePath = dir.Path().string();
    config.InitDb = initDb;
    auto process = started(config);
    ASSERT_EQ(process->State(), kStateRunning);

    // The two values cover both notations: 21.5 is written as "21.5", and 0.00005 as "5e-05".
    publishMeter(initDb ? 21.5 : 0.00005);
    std::vector<st::CsvRow> records;
    ASSERT_TRUE(st::Eventually([&] {
      // Each poll replaces records, so the last read is the one checked below.
      records = st::ReadCsvRecords(dir.Path());
      return !records.empty();
    }));
    ASSERT_EQ(records.size(), 1u);
    const st::CsvRow& r = records[0];
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[0], "electricity_meter_power");
    // Column 1 is the time in whole seconds since the epoch; 60 s of slack covers the delay
    // between writing and checking.
    EXPECT_NEAR(std::stod(r[1]),
                static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()),
                60.0);
    EXPECT_EQ(r[2], "2");
    EXPECT_EQ(r[3], "meter.main_elec");
    EXPECT_EQ(r[5], "5");
    EXPECT_EQ(r[8], kMeterTopic);
    EXPECT_EQ(r[9], initDb ? "21.5" : "5e-05");
    EXPECT_EQ(r[10], "W");
    EXPECT_EQ(process->State(), kStateRunning);
    ASSERT_TRUE(process->Stop().has_value());
  }
}

// Mended: a CSV directory that cannot be written used to report every batch written; now the
// writer's retries and the state apply.
TEST_F(ProcessBackendsTest, CsvWithoutItsDirectoryLosesTheConnectionState) {
  st::TempDir dir("skelmor-csv-process");
  ProcessConfig config = configFor("csv");
  // Only the parent exists, so writes fail until the test creates this directory.
  config.StoragePath = (dir.Path() / "missing").string();
  config.InitDb = false;
  ProcessOptions options{.writer = {.retryPause = 10ms}};
  auto process = NewProcess(config, std::move(options));
  process->SetMetadataStore(store_);
  // Start succeeds without the directory when InitDb is false; the problem shows only at the first
  // write.
  ASSERT_TRUE(process->Start().has_value());

  publishMeter(1.0);
  ASSERT_TRUE(st::Eventually([&] { return process->State() == kStateLostConnection; }));
  // The directory appears while the process runs, so recovery has to happen without a restart.
  std::filesystem::create_directory(dir.Path() / "missing");
  publishMeter(2.0);
  ASSERT_TRUE(st::Eventually([&] { return process->State() == kStateRunning; }));
  ASSERT_TRUE(st::Eventually([&] { return !st::ReadCsvRecords(dir.Path() / "missing").empty(); }));
  // 2.0 is written as "2". Only the last record is looked at, so the fate of the 1.0 reading is
  // left open.
  EXPECT_EQ(st::ReadCsvRecords(dir.Path() / "missing").back()[9], "2");
}

}  // namespace
}  // namespace skelmor::pipeline
