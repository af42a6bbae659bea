/*
 * Follows points from Write through the retention batches and the background writer to the
 * storage, and checks the state changes, log lines and limits on the way. Write appends to an open
 * batch, a flush hands the non-empty batches to the writer, and the outcome of a write sets the
 * process's state. Tests therefore flush and wait for the writer to be idle before they read the
 * state or the stored batches. The storage can be told to fail or to hold its writes, which brings
 * about lost connections, retries and dropped batches without a real database. Further tests cover
 * Init, Configure, Start and the timer's period.
 */
#include <gtest/gtest.h>

#include "storage/csv/csv_storage.hpp"
#include "storage/influxdb_v1/influx_v1_storage.hpp"
#include "storage/influxdb_v2/influx_v2_storage.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "unit/pipeline/process_fixture.hpp"

namespace skelmor::pipeline {
namespace {

using testing::Eventually;
using testing::LogCapture;

// Points differ only in measurement and value; tag and time are fixed, so tests recognise a point
// by its value.
DataPoint pointOf(const std::string& measurement, double value = 1.5) {
  auto p = storage::NewPoint(measurement, {{"dev_id", "17"}}, {{"value", value}}, kNow);
  EXPECT_TRUE(p.has_value());
  return DataPoint{.MeasurementName = measurement, .Point = *p};
}

const std::string kPowerSeries = "electricity_meter_power";  // gen_raw

class ProcessWritingTest : public ProcessFixture {
 protected:
  std::unique_ptr<Process> initialised(ProcessConfig config = PassAllConfig(),
                                       std::function<void(ProcessOptions&)> adjust = {}) {
    auto process = makeProcess(std::move(config), std::move(adjust));
    EXPECT_TRUE(process->Init().has_value());
    return process;
  }
  // Reaches "RUNNING" without a broker: a successful write from any state does it.
  void runThroughWrite(Process& process) {
    process.Write(pointOf(kSetpoint));
    process.FlushForTest();
    // The state is set by the writer once the write is done, so reading it earlier could still
    // show the old one.
    ASSERT_TRUE(process.WaitWriterIdleForTest(5s));
    ASSERT_EQ(process.State(), kStateRunning);
  }
};

// Before Init a process has neither storage nor batches. Init makes just these two batches;
// another one, such as gen_year, comes into being with its first point.
TEST_F(ProcessWritingTest, InitCreatesTheStorageAndTheTwoBatches) {
  LogCapture logs(brix::log::Level::Trace);
  auto process = makeProcess(PassAllConfig());
  EXPECT_EQ(process->State(), kStateLoaded);
  EXPECT_EQ(process->Storage(), nullptr);
  ASSERT_TRUE(process->Init().has_value());
  EXPECT_EQ(process->State(), kStateInitialized);
  EXPECT_EQ(process->Storage(), storage_);
  EXPECT_EQ(process->BatchSizesForTest(),
            (std::map<std::string, std::size_t>{{"gen_default", 0}, {"gen_raw", 0}}));
  auto lines = logs.Lines();
  const std::vector<std::string> expected = {
      "info <tsdb> Database initialization is skipped.(turned off in config)",
      "trace Init new batch point gen_raw",
      "trace Init new batch point gen_default",
      "info <tsdb> DB initialization completed",
  };
  // The four lines compared exactly, the MQTT line and the closing line make six.
  ASSERT_GE(lines.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
  // Only the start is compared, because the rest of the client ID isn't fixed.
  EXPECT_TRUE(lines[4].starts_with("info <tsdb> Initializing MQTT adapter clientID=sk_proc_"));
  EXPECT_EQ(lines.back(), "info <tsdb> Process ID=7 init state=INITIALIZED");
}

TEST_F(ProcessWritingTest, InitMakesTheStorageOfItsType) {
  const struct {
    std::string type, line, error;
    // Null in the row that fails, which leaves the loop body before the check is called.
    bool (*isExpected)(const storage::DataStorage*);
  } kCases[] = {
      {"csv", "info <tsdb> Configuring CSV data store", "",
       [](const storage::DataStorage* s) {
         return dynamic_cast<const storage::CsvStorage*>(s) != nullptr;
       }},
      {"influxdbV2", "info <tsdb> Configuring influxDBV2 data store", "",
       [](const storage::DataStorage* s) {
         return dynamic_cast<const storage::InfluxV2Storage*>(s) != nullptr;
       }},
      {"", "info <tsdb> Configuring influxDB data store", "",
       [](const storage::DataStorage* s) {
         return dynamic_cast<const storage::InfluxV1Storage*>(s) != nullptr;
       }},
      {"mongo", "", "unknown storage type mongo", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    ProcessConfig config = PassAllConfig();
    config.StorageType = c.type;
    config.InfluxAddr = "http://127.0.0.1:1";  // never contacted without InitDb
    // Built directly and not by makeProcess, whose storage factory would hand out the in-memory
    // storage whatever the type says.
    Process process(config);
    LogCapture logs(brix::log::Level::Info);
    auto result = process.Init();
    if (!c.line.empty()) {
      ASSERT_FALSE(logs.Lines().empty());
      EXPECT_EQ(logs.Lines().front(), c.line);
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), c.error);
      EXPECT_EQ(process.State(), kStateInitFailed);
      EXPECT_EQ(process.Storage(), nullptr);
      // An unknown type fails before anything is logged at this level; the caller learns of it
      // from the result and the state.
      EXPECT_TRUE(logs.Lines().empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(process.State(), kStateInitialized);
    EXPECT_TRUE(c.isExpected(process.Storage().get()));
  }
}

// MQTT 3.1.1 has no login by password alone: such a record fails at Init with a line that says
// what is missing, and the password shows nowhere.
TEST_F(ProcessWritingTest, InitRefusesABrokerPasswordWithoutAUserName) {
  const std::string kPassword = "broker-secret";
  const struct {
    std::string username, password;
    bool initialises;
  } kCases[] = {
      {"", kPassword, false},
      {"hub", kPassword, true},
      {"hub", "", true},
      {"", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.username + "/" + c.password);
    ProcessConfig config = PassAllConfig();
    config.MqttBrokerUsername = c.username;
    config.MqttBrokerPassword = c.password;
    // Trace is captured as well, so that the search for the password covers the most detailed
    // lines.
    LogCapture logs(brix::log::Level::Trace);
    auto process = makeProcess(config);
    auto result = process->Init();
    if (c.initialises) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(process->State(), kStateInitialized);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "broker password given without a user name");
    EXPECT_EQ(process->State(), kStateInitFailed);
    EXPECT_EQ(logs.Count("error <tsdb> Can't create MQTT transport for process ID=7 err: broker "
                         "password given without a user name"),
              1u);
    for (const auto& line : logs.Lines())
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

// The steps share one process, so each starts from the state the one before left, and their order
// matters.
TEST_F(ProcessWritingTest, StateTable) {
  auto process = initialised();
  const struct {
    std::string step;
    // Five failures use up all attempts of one batch and the connection counts as lost. A conflict
    // or a missing policy needs just one: if such a write were tried again, the second attempt
    // would succeed and the state would become RUNNING.
    std::size_t failures;
    std::string text;
    std::string_view state;
  } kSteps[] = {
      {"unreachable", 5, "connection refused", kStateLostConnection},
      {"conflict keeps the state", 1, "field type conflict", kStateLostConnection},
      {"written", 0, "", kStateRunning},
      {"missing policy keeps the state", 1, "retention policy not found", kStateRunning},
      {"unreachable again", 5, "timeout", kStateLostConnection},
      {"written again", 0, "", kStateRunning},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.step);
    // Sets the failures for this step before the flush, as the writer may start on the batch at
    // once.
    storage_->FailWrites(s.failures, s.text);
    process->Write(pointOf(kSetpoint));
    process->FlushForTest();
    ASSERT_TRUE(process->WaitWriterIdleForTest(5s));
    EXPECT_EQ(process->State(), s.state);
  }
  ASSERT_TRUE(process->Stop().has_value());
  EXPECT_EQ(process->State(), kStateStopped);
  // A second Stop is refused and leaves the state alone.
  auto again = process->Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "process ID=7 isn't running, nothing to stop");
  EXPECT_EQ(process->State(), kStateStopped);
}

// Write bypasses the aggregator, so sampled energy shows its target gen_year here, although under
// "optimized" an incoming message with it is aggregated.
TEST_F(ProcessWritingTest, RetentionTargetByMeasurementAndProfile) {
  const struct {
    std::string profile, measurement, batch;
  } kCases[] = {
      {"optimized", "electricity_meter_energy_sampled", "gen_year"},
      {"raw", "electricity_meter_energy_sampled", "gen_raw"},
      {"optimized", kPowerSeries, "gen_raw"},
      {"optimized", kSetpoint, "gen_default"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.profile + " " + c.measurement);
    ProcessConfig config = PassAllConfig();
    config.Profile = c.profile;
    auto process = initialised(config);
    process->Write(pointOf(c.measurement));
    // The point is still in its open batch, as nothing has flushed it.
    EXPECT_EQ(process->BatchSizesForTest()[c.batch], 1u);
  }
}

// The third point of any batch writes every non-empty batch, each as its own write.
TEST_F(ProcessWritingTest, BatchMaxSizeFlushesEveryNonEmptyBatch) {
  ProcessConfig config = PassAllConfig();
  config.BatchMaxSize = 3;
  auto process = initialised(config);
  process->Write(pointOf(kSetpoint));
  // WriteDirect names its batch itself, without regard to the measurement, and creates gen_year
  // here.
  process->WriteDirect("gen_year", pointOf("x").Point);
  process->Write(pointOf(kPowerSeries, 1));
  process->Write(pointOf(kPowerSeries, 2));
  ASSERT_TRUE(process->WaitWriterIdleForTest(5s));
  // Four points are waiting, 1 in gen_default, 1 in gen_year and 2 in gen_raw. The limit of 3
  // applies to a single batch and not to the sum, so nothing has been written.
  EXPECT_TRUE(storage_->Batches().empty());
  process->Write(pointOf(kPowerSeries, 3));
  ASSERT_TRUE(process->WaitWriterIdleForTest(5s));
  std::map<std::string, std::size_t> written;
  for (const auto& b : storage_->Batches()) written[b.RetentionPolicy] = b.Points.size();
  EXPECT_EQ(written, (std::map<std::string, std::size_t>{
                         {"gen_default", 1}, {"gen_raw", 3}, {"gen_year", 1}}));
  // Flushed batches stay in the map with size 0.
  EXPECT_EQ(
      process->BatchSizesForTest(),
      (std::map<std::string, std::size_t>{{"gen_default", 0}, {"gen_raw", 0}, {"gen_year", 0}}));
}

// The missing point is no error for the caller: one info line, and the batch stays as it was.
TEST_F(ProcessWritingTest, WriteDirectWithoutAPointOnlyLogs) {
  auto process = initialised();
  LogCapture logs(brix::log::Level::Trace);
  process->WriteDirect("gen_raw", std::nullopt);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"info <tsdb> Empty data point name=gen_raw"});
  EXPECT_EQ(process->BatchSizesForTest()["gen_raw"], 0u);
}

// Without a spool, the points still waiting at Stop are given up: neither a later flush nor a new
// Init may bring them back.
TEST_F(ProcessWritingTest, StoppedProcessNeverWritesItsWaitingPoints) {
  auto process = initialised();
  runThroughWrite(*process);
  process->Write(pointOf(kSetpoint));
  process->Write(pointOf(kPowerSeries));
  ASSERT_TRUE(process->Stop().has_value());
  EXPECT_EQ(storage_->CloseCalls(), 1u);
  // A flush after Stop must have no effect.
  process->FlushForTest();
  ASSERT_TRUE(process->Init().has_value());
  EXPECT_EQ(process->BatchSizesForTest()["gen_default"], 0u) << "a new Init empties the batches";
  process->FlushForTest();
  ASSERT_TRUE(process->WaitWriterIdleForTest(5s));
  EXPECT_EQ(storage_->Batches().size(), 1u) << "only the batch written before Stop";
}

// The mend: a storage that hangs never holds up Write, and memory stays bounded.
TEST_F(ProcessWritingTest, WriteNeverWaitsForAHangingStorage) {
  ProcessConfig config = PassAllConfig();
  config.BatchMaxSize = 3;
  // At most two batches may wait besides the one the writer holds.
  auto process = initialised(
      config, [](ProcessOptions& o) { o.writer = {.retryPause = 1ms, .maxWaitingBatches = 2}; });
  LogCapture logs(brix::log::Level::Error);
  storage_->HoldWrites(true);
  for (int i = 0; i < 3; ++i) process->Write(pointOf(kSetpoint, i));
  // The writer must have taken the first batch before more arrive. Were it still waiting, it would
  // count against the bound of two and the numbers below would be off by one.
  ASSERT_TRUE(Eventually([&] { return storage_->WriteCalls() == 1; })) << "first batch held";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 3; i < 300; ++i) process->Write(pointOf(kSetpoint, i));
  // A single write is hanging all this time, so any wait for the storage inside Write would go
  // past this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // 99 more batches: two wait, the rest are dropped with 3 points each.
  EXPECT_EQ(logs.Count("dropped the oldest retention_policy=gen_default, 3 points lost"), 97u);
  storage_->HoldWrites(false);
  ASSERT_TRUE(process->WaitWriterIdleForTest(5s));
  // The held batch and the two that waited; the oldest waiting batch gives way to a new one, so
  // the last point, 299, is kept.
  ASSERT_EQ(storage_->Batches().size(), 3u);
  EXPECT_EQ(storage_->Batches().back().Points.back().Fields().at("value"),
            storage::FieldValue(299.0))
      << "the newest points survive";
}

TEST_F(ProcessWritingTest, StopEndsARetryPauseAtOnce) {
  // The pause is far longer than the time allowed below, so the test passes only if Stop
  // interrupts it.
  auto process = initialised(PassAllConfig(), [](ProcessOptions& o) { o.writer.retryPause = 60s; });
  runThroughWrite(*process);
  storage_->FailWrites(100, "connection refused");
  process->Write(pointOf(kSetpoint));
  process->FlushForTest();
  // The first call is the successful write of runThroughWrite, the second the failed attempt that
  // leads into the pause.
  ASSERT_TRUE(Eventually([&] { return storage_->WriteCalls() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(process->Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(process->State(), kStateStopped);
  // The interrupted batch gets no further attempt.
  EXPECT_EQ(storage_->WriteCalls(), 2u);
}

// From Init on, the process's timer ticks the aggregator and appends its results to the batches
// (no Start needed); a result that cannot be a point is logged and left out.
TEST_F(ProcessWritingTest, TheTimerWritesTheAggregatorResultsIntoTheBatches) {
  auto process =
      initialised(PassAllConfig(), [](ProcessOptions& o) { o.aggregationInterval = 20ms; });
  LogCapture logs(brix::log::Level::Error);
  auto reading = [](std::string series, std::uint8_t code, double value) {
    return aggregation::DataPoint{.MeasurementName = kPowerSeries,
                                  .SeriesID = std::move(series),
                                  .Tags = {{"dev_id", "17"}},
                                  .Fields = {{"value", value}},
                                  .AggregationFunc = code,
                                  .Value = value,
                                  .Time = kNow};
  };
  process->AggregatorForTest().AddDataPoint(reading("last", aggregation::kLast, 2.5));
  // Two values of 1e308 are each finite, but their sum exceeds the largest double, about 1.8e308,
  // and becomes infinite. The point is then refused.
  process->AggregatorForTest().AddDataPoint(reading("huge", aggregation::kSum, 1e308));
  process->AggregatorForTest().AddDataPoint(reading("huge", aggregation::kSum, 1e308));
  ASSERT_TRUE(Eventually([&] { return process->BatchSizesForTest()["gen_raw"] == 1; }));
  // The results of the two series needn't appear at the same moment, so the log line gets its own
  // wait.
  ASSERT_TRUE(Eventually([&] { return logs.Lines().size() == 1; }));
  EXPECT_EQ(logs.Lines()[0],
            R"(error <tsdb> Can't create DP. Error:field "value" is not a finite number)");
  // The process was not started, so the timer only aggregates and the batch has to be flushed by
  // hand.
  process->FlushForTest();
  ASSERT_TRUE(process->WaitWriterIdleForTest(5s));
  const auto stored = storage_->Batches();
  ASSERT_EQ(stored.size(), 1u);
  const storage::Point& written = stored[0].Points.at(0);
  EXPECT_EQ(written.Fields().at("value"), storage::FieldValue(2.5));
  EXPECT_EQ(written.Tags().at("dev_id"), "17");
}

// Both the flush and the aggregation tick fall on a tick of the timer when they can; a period
// whose common divisor is tiny is held at the resolution.
TEST(TimerPeriod, ServesTheFlushAndTheAggregationTick) {
  // The period is the greatest common divisor of the two intervals: 45 s and 60 s give 15 s. For
  // 1001 ms and 60 s that is 1 ms, so it is raised to 100 ms. For 1 s and 30 ms it is 10 ms, but
  // the period is raised only to 30 ms, as it must not exceed the aggregation interval.
  const struct {
    std::chrono::nanoseconds flush, aggregation, period;
  } kCases[] = {
      {0s, 60s, 60s},  // not started: aggregation only
      {1s, 60s, 1s},   // the default save interval divides the minute
      {5s, 60s, 5s},        {45s, 60s, 15s},
      {120s, 60s, 60s},      // a save interval longer than the aggregation interval
      {1001ms, 60s, 100ms},  // no useful common divisor: the resolution
      {1s, 20ms, 20ms},      // an aggregation interval below the resolution (tests)
      {1s, 30ms, 30ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.flush.count()) + "ns, " + std::to_string(c.aggregation.count()) +
                 "ns");
    EXPECT_EQ(TimerPeriod(c.flush, c.aggregation), c.period);
  }
}

TEST_F(ProcessWritingTest, JsonForm) {
  auto process = makeProcess(PassAllConfig());
  auto json = process->ToJson();
  std::vector<std::string> keys;
  // Collected in the order of iteration, so the check covers the order of the keys as well as
  // their names.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Config", "State"}));
  EXPECT_EQ(json["ID"], 7);
  EXPECT_EQ(json["State"], "LOADED");
  EXPECT_EQ(json["Config"]["InfluxDB"], "db1");
  EXPECT_EQ(json["Config"]["Filters"][0]["IsAtomic"], true);
}

TEST_F(ProcessWritingTest, ConfigureWithoutRestartAppliesToTheNextMessage) {
  auto process = initialised();
  ProcessConfig changed = PassAllConfig();
  // A filter without conditions matches every message, so its negation matches none and everything
  // is dropped.
  changed.Filters = {{{.ID = 1, .Negation = true, .IsAtomic = true}}};
  LogCapture logs(brix::log::Level::Info);
  ASSERT_TRUE(process->Configure(changed, false).has_value());
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"info Config processID=7 restart=false"});
  EXPECT_EQ(process->Config(), changed);
  deliver(*process, kMeterTopic, MeterMessage());
  // The filter comes before the metadata lookup, so a dropped message costs no access to the
  // store.
  EXPECT_EQ(store_->Lookups(), 0) << "dropped by the new filter before the lookup";

  // A restart begins with Stop, which refuses in the INITIALIZED state; Configure passes that
  // error on.
  auto restarted = process->Configure(changed, true);
  ASSERT_FALSE(restarted.has_value()) << "a process that is not running cannot restart";
  EXPECT_EQ(restarted.error().Text(), "process ID=7 isn't running, nothing to stop");
}

// Start raises the record's settings before it contacts the broker.
TEST_F(ProcessWritingTest, StartRaisesSaveIntervalAndBatchSize) {
  ProcessConfig config = PassAllConfig();
  config.SaveInterval = 200;
  // Zero is not a usable batch size; Start replaces it with 1000, just as it raises the interval
  // from 200 to 1000.
  config.BatchMaxSize = 0;
  auto process = initialised(config, [](ProcessOptions& o) {
    o.mqttStartTimeout = 200ms;
    // One retry and a tiny pause keep the failing connection short.
    o.transportSetup = [](brix::MqttTransport& t) {
      t.SetStartFailRetryCount(1);
      t.SetConnectPauseUnit(1ms);
    };
  });
  LogCapture logs(brix::log::Level::Warning);
  auto started = process->Start();
  ASSERT_FALSE(started.has_value()) << "nothing listens on the broker address";
  EXPECT_EQ(process->Config().SaveInterval, 1000);
  EXPECT_EQ(process->Config().BatchMaxSize, 1000);
  // A failed Start leaves the process initialised, not in a failed state.
  EXPECT_EQ(process->State(), kStateInitialized);
  auto lines = logs.Lines();
  // Raising the interval is logged as a warning; raising the batch size adds no line at this
  // level.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning <tsdb> Save interval 200ms is too small set=1000ms");
  EXPECT_TRUE(lines[1].starts_with("error Error starting MQTT for process ID=7: ")) << lines[1];
}

}  // namespace
}  // namespace skelmor::pipeline
