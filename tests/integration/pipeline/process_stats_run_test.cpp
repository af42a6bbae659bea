// The counters of a collection process after a scripted run through a real Mosquitto broker and a
// real influxd: known numbers of accepted, filtered, unreadable and refused messages, a Stop/Start
// in between (a new transport) and one influxd outage.
#include <gtest/gtest.h>

#include <atomic>

#include "integration/brixlib/transport_test_support.hpp"
#include "integration/metadata/registry_fixture.hpp"
#include "pipeline/process.hpp"
#include "support/child_process.hpp"
#include "support/influxdb_server.hpp"
#include "support/memory_metadata_store.hpp"
#include "support/mosquitto_broker.hpp"

namespace skelmor::pipeline {
namespace {

using namespace std::chrono_literals;
namespace st = skelmor::testing;

const std::string kBatteryTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:3_0";
const std::string kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
// 2026-12-15T10:00:00Z; the clock below advances one second per message that passes the filters.
constexpr brix::TimePoint kStart{std::chrono::seconds(1797328800)};

class ProcessStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.Start();
    influxd_.Start();
    publisher_ = st::StartedTransport(broker_, "stats-publisher");
    raw_ = std::make_unique<brix::testing::RawClient>(broker_.Uri(), "stats-raw-publisher");
  }

  void publish(const std::string& topic, const std::string& service, const std::string& type,
               const std::string& valueType, brix::Value value, std::optional<brix::Props> props) {
    auto msg = brix::NewMessage(type, service, valueType, std::move(value), std::move(props),
                                std::nullopt, nullptr);
    auto sent = publisher_->PublishToTopic(topic, *msg);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  }
  // Stored as one "battery.evt.lvl.report" point in "gen_default".
  void accepted(std::int64_t level) {
    publish(kBatteryTopic, "battery", "evt.lvl.report", "int", level, std::nullopt);
  }
  void filteredOut() {
    publish(kBatteryTopic, "ignored", "evt.lvl.report", "int", std::int64_t{1}, std::nullopt);
  }
  // The transform refuses a meter reading without its unit.
  void refusedByTransform() {
    publish(kMeterTopic, "meter_elec", "evt.meter.report", "float", 5.0, std::nullopt);
  }
  // A power reading: aggregated outside the "raw" profile.
  void aggregated(double watts) {
    publish(kMeterTopic, "meter_elec", "evt.meter.report", "float", watts,
            brix::Props{{"unit", "W"}});
  }
  void unreadable() { raw_->Publish(kBatteryTopic, "{not json"); }

  st::MosquittoBroker broker_;
  st::InfluxdbServer influxd_;
  std::shared_ptr<brix::MqttTransport> publisher_;
  std::unique_ptr<brix::testing::RawClient> raw_;  // publishes payloads that are not messages
};

TEST_F(ProcessStatsTest, CountersAfterAScriptedRunAreExact) {
  std::atomic<int> ticks = 0;
  ProcessOptions options{.now = [&] { return kStart + std::chrono::seconds(ticks++); },
                         .writer = {.retryPause = 10ms}};
  options.transportSetup = [](brix::MqttTransport& t) { t.SetConnectPauseUnit(10ms); };
  ProcessConfig config{
      .ID = 5,
      .Name = "Stats",
      .MqttBrokerAddr = broker_.Uri(),
      .InfluxAddr = influxd_.Url(),
      .InfluxDB = "stats_run",
      .BatchMaxSize = 1000,
      .SaveInterval = 3'600'000,  // batches go only when the test flushes them
      .Filters =
          std::vector<Filter>{{.ID = 1, .Service = "ignored", .Negation = true, .IsAtomic = true}},
      .Selectors = std::vector<Selector>{{.ID = 1, .Topic = "pt:j1/mt:evt/rt:dev/#"}},
      .InitDb = true,
      .Profile = "simple"};
  auto process = NewProcess(config, options);
  process->SetMetadataStore(std::make_shared<st::MemoryMetadataStore>());
  ASSERT_TRUE(process->Start().has_value());
  auto gatheredDefault = [&](std::size_t points) {
    return st::Eventually([&] { return process->BatchSizesForTest()["gen_default"] == points; });
  };

  // Messages are handled in order: the last accepted one shows that all before it were.
  accepted(80);
  filteredOut();
  unreadable();
  refusedByTransform();
  aggregated(100.0);
  accepted(81);
  filteredOut();
  aggregated(120.0);
  accepted(82);  // now() was called 6 times: this point is stamped kStart + 5 s
  ASSERT_TRUE(gatheredDefault(3));
  process->FlushForTest();
  ASSERT_TRUE(process->WaitWriterIdleForTest(10s));

  // A new Init makes a new transport; the totals go on.
  ASSERT_TRUE(process->Stop().has_value());
  ASSERT_TRUE(process->Start().has_value());
  unreadable();
  filteredOut();
  accepted(83);
  ASSERT_TRUE(gatheredDefault(1));

  influxd_.Stop();
  process->FlushForTest();
  ASSERT_TRUE(process->WaitWriterIdleForTest(10s));

  const ProcessStats stats = process->Stats();
  EXPECT_GT(stats.lastWriteLatencyMs, 0.0);
  EXPECT_GE(stats.maxWriteLatencyMs, stats.lastWriteLatencyMs);
  nlohmann::ordered_json report = ToJson(stats);
  report["last_write_latency_ms"] = 0;
  report["max_write_latency_ms"] = 0;
  EXPECT_EQ(report.dump(), nlohmann::ordered_json::parse(R"({
      "id": 5, "name": "Stats", "state": "LOST_CONNECTION",
      "received": 12, "filtered_out": 3, "decode_failures": 2, "transform_errors": 1,
      "points_written": {"gen_raw": 0, "gen_default": 3, "gen_year": 0},
      "points_aggregated": 2,
      "points_dropped": {"queue_overflow": 0, "aggregator_overflow": 0, "batch_attempts": 1,
                         "waiting_bound": 0, "parse_error": 0, "field_type_conflict": 0,
                         "missing_policy": 0, "spool_full": 0, "spool_damaged": 0},
      "batches_written": 1, "last_write_latency_ms": 0, "max_write_latency_ms": 0,
      "queue_depth": 0, "last_point_time": "2026-12-15T10:00:05.000Z",
      "points_spooled": 0, "points_replayed": 0, "spool_bytes": 0})")
                               .dump());
}

}  // namespace
}  // namespace skelmor::pipeline
