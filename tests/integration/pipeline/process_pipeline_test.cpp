// Collection processes end to end: a real Mosquitto broker, a real influxd 1.6 and the site
// registry simulator, with retry pauses shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "integration/metadata/registry_fixture.hpp"
#include "pipeline/process.hpp"
#include "storage/query_storage.hpp"
#include "support/child_process.hpp"
#include "support/influxdb_server.hpp"
#include "support/log_capture.hpp"
#include "support/memory_metadata_store.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/site_registry_simulator.hpp"

#ifndef SITE_REGISTRY_SIMULATOR
#define SITE_REGISTRY_SIMULATOR ""
#endif

namespace skelmor::pipeline {
namespace {

using namespace std::chrono_literals;
namespace st = skelmor::testing;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] auto* const kInfluxdb =
    ::testing::AddGlobalTestEnvironment(new st::InfluxdbEnvironment);

const std::string kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

std::string testDbName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("proc_") + info->name();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

ProcessConfig configFor(const std::string& influxURL, const std::string& brokerURI) {
  return ProcessConfig{
      .ID = 3,
      .MqttBrokerAddr = brokerURI,
      .InfluxAddr = influxURL,
      .InfluxDB = testDbName(),
      .BatchMaxSize = 1000,
      .SaveInterval = 1000,
      .Filters = std::vector<Filter>{{.ID = 1, .IsAtomic = true}},
      .Selectors = std::vector<Selector>{{.ID = 1, .Topic = "pt:j1/mt:evt/rt:dev/#"}},
      .InitDb = true,
      .Profile = "raw"};
}

storage::Point pointOf(std::string measurement, storage::FieldValue value) {
  auto p = storage::NewPoint(std::move(measurement), {{"dev_id", "1"}}, {{"value", value}},
                             std::chrono::system_clock::now());
  EXPECT_TRUE(p.has_value());
  return *p;
}

// The rows of `statement`'s first series; none when it has no series.
std::vector<std::vector<storage::QueryValue>> rows(
    const std::shared_ptr<storage::DataStorage>& storage, std::string_view statement) {
  auto answer = storage::QueriesOf(storage)->RunQuery(statement);
  if (answer.Err || !answer.Value || answer.Value->Results.empty() ||
      answer.Value->Results[0].Series.empty()) {
    return {};
  }
  return answer.Value->Results[0].Series[0].Values;
}

std::string text(const storage::QueryValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<storage::RawJson>(&v)) return n->text;
  return "?";
}

class ProcessPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { broker_.Start(); }

  // Without `store` the process starts a site registry store on its own connection.
  std::unique_ptr<Process> started(ProcessConfig config, ProcessOptions options = {},
                                   std::shared_ptr<metadata::MetadataStore> store = {}) {
    auto process = NewProcess(std::move(config), std::move(options));
    process->SetMetadataStore(std::move(store));
    auto result = process->Start();
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    return process;
  }
  void publishMeter(brix::MqttTransport& publisher, double watts) {
    auto msg = brix::NewMessage("evt.meter.report", "meter_elec", "float", watts,
                                brix::Props{{"unit", "W"}}, std::nullopt, nullptr);
    auto sent = publisher.PublishToTopic(kMeterTopic, *msg);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  }

  // A store that knows no device: these tests look at writing, not at tags.
  static std::shared_ptr<metadata::MetadataStore> noDevices() {
    return std::make_shared<st::MemoryMetadataStore>();
  }

  st::MosquittoBroker broker_;
};

// A meter reading travels from the broker through the process, with the device's metadata from
// the site registry (a store on the process's own connection, as a process on its own makes
// one), into influxd.
TEST_F(ProcessPipelineTest, MeterReadingIsStoredWithItsDeviceTags) {
  ASSERT_STRNE(SITE_REGISTRY_SIMULATOR, "") << "the tools folder is not part of the build";
  st::TempDir dir;
  st::ChildProcess simulator = st::StartSiteRegistrySimulator(
      SITE_REGISTRY_SIMULATOR, SAMPLE_SITE_FILE, broker_.Uri(), dir.Path() / "simulator.log");

  ProcessConfig config = configFor(st::InfluxdbEnvironment::Server().Url(), broker_.Uri());
  config.SaveInterval = 200;
  config.BatchMaxSize = 0;
  st::LogCapture logs(brix::log::Level::Info);
  auto process = started(config);
  ASSERT_EQ(process->State(), kStateRunning);
  EXPECT_TRUE(logs.Contains("warning <tsdb> Save interval 200ms is too small set=1000ms"));
  EXPECT_EQ(process->Config().SaveInterval, 1000);
  EXPECT_EQ(process->Config().BatchMaxSize, 1000);
  EXPECT_TRUE(logs.Contains("info <tsdb> Process ID=3 started state=RUNNING "));
  ASSERT_NE(process->MetadataStore(), nullptr);
  ASSERT_TRUE(st::Eventually([&] {
    auto found = process->MetadataStore()->GetMetadataByAddress(kMeterTopic);
    return found && found->DeviceType == "meter.main_elec";
  }));

  auto publisher = st::StartedTransport(broker_, "meter-publisher");
  const auto sent = Clock::now();
  publishMeter(*publisher, 1234.5);
  auto storage = process->Storage();
  ASSERT_NE(storage, nullptr);
  const std::string select =
      R"(SELECT "value","dev_id","dev_type","location_id" FROM "gen_raw"."electricity_meter_power")";
  ASSERT_TRUE(st::Eventually([&] { return !rows(storage, select).empty(); }, 10s));
  EXPECT_LT(Clock::now() - sent, 3s) << "written by the 1 s flush, not by a full batch";
  auto stored = rows(storage, select);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].size(), 5u);
  EXPECT_EQ(text(stored[0][1]), "1234.5");
  EXPECT_EQ(text(stored[0][2]), "1");
  EXPECT_EQ(text(stored[0][3]), "meter.main_elec");
  EXPECT_EQ(text(stored[0][4]), "1");

  ASSERT_TRUE(process->Stop().has_value());
  EXPECT_EQ(process->State(), kStateStopped);
  publisher->Stop();
  EXPECT_EQ(simulator.Stop(), 0);
}

// The error classes with the texts a real server gives: a field type conflict, a missing
// retention policy and a malformed point are each attempted once and dropped; the state stays.
TEST_F(ProcessPipelineTest, RejectedBatchesAreDroppedAfterOneAttempt) {
  auto process = started(configFor(st::InfluxdbEnvironment::Server().Url(), broker_.Uri()),
                         {.writer = {.retryPause = 50ms}}, noDevices());
  auto write = [&](std::string_view batch, storage::Point point) {
    process->WriteDirect(batch, std::move(point));
    process->FlushForTest();
    ASSERT_TRUE(process->WaitWriterIdleForTest(10s));
  };
  write("gen_default", pointOf("conflicted", 1.5));
  ASSERT_EQ(process->State(), kStateRunning);

  st::LogCapture logs(brix::log::Level::Warning);
  write("gen_default", pointOf("conflicted", std::string("text")));
  write("gen_nope", pointOf("conflicted", 2.5));
  // The server's time range ends short of the earliest time a point can hold: "unable to parse".
  auto early = storage::NewPoint("malformed", {}, {{"value", 3.5}}, brix::TimePoint::min());
  ASSERT_TRUE(early.has_value());
  write("gen_default", std::move(*early));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u) << "no retries";
  EXPECT_TRUE(lines[0].starts_with("error <tsdb> Field type conflict err: ")) << lines[0];
  EXPECT_NE(lines[0].find("field type conflict"), std::string::npos);
  EXPECT_TRUE(lines[1].starts_with("error <tsdb> Retention policy not found err: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("error <tsdb> Batch Write error , unable to parse packet err: "))
      << lines[2];
  EXPECT_NE(lines[2].find("unable to parse"), std::string::npos);
  EXPECT_EQ(process->State(), kStateRunning);
  EXPECT_EQ(rows(process->Storage(), R"(SELECT "value" FROM "gen_default"."conflicted")").size(),
            1u);
  EXPECT_TRUE(rows(process->Storage(), R"(SELECT "value" FROM "gen_default"."malformed")").empty());
}

// The mended fault: while influxd is down, the intake keeps pace with a steady flow of messages,
// memory stays bounded, the state becomes "LOST_CONNECTION" and, once influxd is back,
// "RUNNING", and later points are stored.
TEST_F(ProcessPipelineTest, InfluxdOutageNeverHoldsUpTheIntake) {
  st::InfluxdbServer influxd;
  influxd.Start();
  std::mutex mu;
  std::map<long, Clock::time_point> received;  // message value -> when the intake took it
  ProcessOptions options{.writer = {.retryPause = 40ms, .maxWaitingBatches = 10}};
  options.transform = [&](const MsgContext& ctx, std::string_view topic,
                          const brix::Address& address, const brix::BrixMessage& msg,
                          std::string_view domain) {
    if (auto v = msg.GetFloatValue()) {
      std::lock_guard lock(mu);
      received[static_cast<long>(*v)] = Clock::now();
    }
    return DefaultTransform(ctx, topic, address, msg, domain);
  };
  ProcessConfig config = configFor(influxd.Url(), broker_.Uri());
  config.BatchMaxSize = 5;
  auto process = started(config, std::move(options), noDevices());
  ASSERT_EQ(process->State(), kStateRunning);

  influxd.Stop();
  st::LogCapture logs(brix::log::Level::Warning);
  // One batch against the stopped server: five attempts, then the state changes.
  process->WriteDirect("gen_default", pointOf("probe", 1.0));
  process->FlushForTest();
  ASSERT_TRUE(process->WaitWriterIdleForTest(10s));
  EXPECT_EQ(logs.Count("warning Retrying writing batch err: "), 5u);
  EXPECT_EQ(logs.Count("error <tsdb> Batch Write error , batch is dropped.Changing state to "
                       "LOST_CONNECTION "),
            1u);
  EXPECT_EQ(process->State(), kStateLostConnection);

  // 150 messages at 50 per second: 30 full batches, each held 5 x 40 ms by the writer; an intake
  // that waited for it would fall seconds behind and overflow the transport's queue.
  auto publisher = st::StartedTransport(broker_, "meter-publisher");
  std::map<long, Clock::time_point> sent;
  for (long i = 1; i <= 150; ++i) {
    sent[i] = Clock::now();
    publishMeter(*publisher, static_cast<double>(i));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(st::Eventually([&] {
    std::lock_guard lock(mu);
    return received.size() >= 150;
  }));
  Clock::duration worst{};
  {
    std::lock_guard lock(mu);
    for (const auto& [i, at] : sent) worst = std::max(worst, received.at(i) - at);
  }
  EXPECT_LT(worst, 500ms) << "the intake waited for the writer";
  EXPECT_FALSE(logs.Contains("Main msg queue overflow"));
  EXPECT_GT(logs.Count("points lost"), 0u) << "the backlog stayed bounded";
  EXPECT_EQ(process->State(), kStateLostConnection);

  influxd.Start();
  for (long i = 1001; i <= 1010; ++i) publishMeter(*publisher, static_cast<double>(i));
  ASSERT_TRUE(st::Eventually([&] { return process->State() == kStateRunning; }, 15s));
  auto storage = process->Storage();
  ASSERT_TRUE(st::Eventually(
      [&] {
        return rows(
                   storage,
                   R"(SELECT "value" FROM "gen_raw"."electricity_meter_power" WHERE "value" > 1000)")
                   .size() == 10;
      },
      10s));
  publisher->Stop();
}

}  // namespace
}  // namespace skelmor::pipeline
