// A process with a spool on the SQLite spool, whose store goes away and comes back: on the
// InfluxDB 2.x fake and on a real VictoriaMetrics node (the central stores of "Many hubs, one
// history") the batches of the outage wait on disk and reach the store through the same
// storage once it is back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipeline/process.hpp"
#include "support/child_process.hpp"
#include "support/fake_influxdb_v2.hpp"
#include "support/victoria_metrics_server.hpp"

namespace skelmor::pipeline {
namespace {

using namespace std::chrono_literals;
namespace st = skelmor::testing;

// Values exported for a series selector, all series together.
std::size_t exportedValues(st::VictoriaMetricsServer& vm, std::string_view selector) {
  std::size_t values = 0;
  std::istringstream lines(vm.Export(selector));
  for (std::string line; std::getline(lines, line);) {
    auto series = nlohmann::json::parse(line, nullptr, false);
    if (series.is_object()) values += series["values"].size();
  }
  return values;
}

TEST(ProcessSpoolReplayTest, BatchesOfAnOutageReachTheCentralStoreOnceItIsBack) {
  st::FakeInfluxdbV2 influx2("hub-token");
  influx2.Start();
  st::VictoriaMetricsServer vm;
  vm.Start();
  const struct {
    const char* name;
    ProcessConfig record;
    std::function<void()> down, up;
    std::function<std::size_t()> stored;
  } kCases[] = {
      {"InfluxDB 2.x",
       {.InfluxAddr = influx2.Url(),
        .InfluxPassword = influx2.Token(),
        .InfluxDB = "hub_org",
        .InitDb = true,
        .StorageType = "influxdbV2"},
       [&] { influx2.FailNext(1000, 503, "unavailable", "service unavailable"); },
       [&] { influx2.FailNext(0, 503, "", ""); },
       [&] { return influx2.Points("hub_org", "gen_raw").size(); }},
      {"VictoriaMetrics",
       {.InfluxAddr = vm.Url(), .InfluxDB = "hub_a", .InitDb = false, .StorageType = "influxdb"},
       [&] { vm.Stop(); },
       [&] { vm.Start(); },
       [&] { return exportedValues(vm, R"({__name__="electricity_meter_power_value"})"); }},
  };
  const brix::TimePoint first =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    st::TempDir spoolDir("skelmor-spool-replay");
    ProcessConfig record = c.record;
    record.ID = 4;
    record.MqttBrokerAddr = "tcp://127.0.0.1:1";  // never contacted: the process is not started
    record.BatchMaxSize = 1000;
    record.Profile = "raw";
    auto process =
        NewProcess(record, {.writer = {.retryPause = 5ms, .probePause = 20ms},
                            .spool = {.maxBytes = 1 << 20, .directory = spoolDir.Path().string()}});
    ASSERT_TRUE(process->Init().has_value());

    c.down();
    for (int i = 0; i < 20; ++i) {
      process->WriteDirect(
          "gen_raw", storage::NewPoint("electricity_meter_power", {{"dev_id", "2"}},
                                       {{"value", double(i)}}, first + std::chrono::seconds(i))
                         .value());
      if (i % 10 == 9) process->FlushForTest();  // two batches: the second gets one attempt
    }
    ASSERT_TRUE(st::Eventually([&] { return process->Stats().pointsSpooled == 20; }));
    EXPECT_EQ(process->State(), kStateLostConnection);
    EXPECT_TRUE(std::filesystem::exists(spoolDir.Path() / "4.db"));

    c.up();
    ASSERT_TRUE(st::Eventually([&] { return c.stored() == 20; }, 15s, 100ms)) << c.stored();
    const ProcessStats stats = process->Stats();
    EXPECT_EQ(stats.pointsReplayed, 20u);
    EXPECT_EQ(stats.pointsWritten.at("gen_raw"), 20u);
    EXPECT_EQ(process->State(), kStateRunning);
  }
}

}  // namespace
}  // namespace skelmor::pipeline
