// The collection pipeline's per-message and per-tick costs:
//  - DefaultTransform of the reference meter message (a power reading in W) with device metadata,
//    and of the same message as a kWh reading (two points);
//  - the aggregator with 1000 series: one tick after each series received its readings of one
//    interval, its results handed back to the caller as the process's timer takes them;
//  - AddDataPoint, which updates the series in place, per point;
//  - a process's whole intake of the reference message (filter, metadata lookup, transform and
//    Write into the batches, full batches handed to a writer whose storage discards them), to be
//    read against the transform alone above.
//
//   pipeline_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "brixlib/address.hpp"
#include "brixlib/message.hpp"
#include "pipeline/aggregation/aggregator.hpp"
#include "pipeline/process.hpp"
#include "pipeline/transform.hpp"
#include "support/memory_metadata_store.hpp"
#include "support/memory_storage.hpp"

namespace {

using namespace std::chrono_literals;
namespace pipeline = skelmor::pipeline;
namespace aggregation = skelmor::pipeline::aggregation;

constexpr std::string_view kTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
constexpr std::string_view kReference =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"tags":null,)"
    R"("props":{"unit":"W"},"ver":"1","corid":"","ctime":"2024-05-01T12:30:45.12+02:00",)"
    R"("uid":"6d3f1c2e-8a4b-4c1d-9e2f-0a1b2c3d4e5f","src":"-"})";

const skelmor::metadata::ServiceMetaRec kMeterMeta{
    .Address = "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
    .DeviceID = 17,
    .LocationID = 3,
    .DeviceType = "meter.main_elec",
    .DeviceModel = "zb - Develco Products A/S - EMIZB-132"};

void transformMessage(benchmark::State& state, std::string_view unit, std::size_t points) {
  auto msg = brix::NewMessageFromBytes(kReference);
  auto address = brix::NewAddressFromString(kTopic);
  if (!msg || !address) {
    state.SkipWithError("reference message does not decode");
    return;
  }
  (*msg)->Properties = brix::Props{{"unit", std::string(unit)}};
  pipeline::MsgContext ctx{.measurementName = "meter_elec.evt.meter.report",
                           .time = std::chrono::system_clock::now(),
                           .metadata = kMeterMeta};
  for (auto _ : state) {
    auto result = pipeline::DefaultTransform(ctx, kTopic, *address, **msg, "site1");
    if (!result || result->size() != points) {
      state.SkipWithError("unexpected transform result");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ns/message = time");
}

void BM_DefaultTransformPowerW(benchmark::State& state) { transformMessage(state, "W", 1); }
BENCHMARK(BM_DefaultTransformPowerW);

void BM_DefaultTransformEnergyKWh(benchmark::State& state) { transformMessage(state, "kWh", 2); }
BENCHMARK(BM_DefaultTransformEnergyKWh);

// Process::onMessage of the reference message (W) as its transport hands it over: one entry
// filter on the service, the metadata found in an in-memory store, the point written into the
// "gen_raw" batch (profile "raw"), every 1000th point handing the batch to the writer.
void BM_ProcessOnMessage(benchmark::State& state) {
  auto msg = brix::NewMessageFromBytes(kReference);
  auto address = brix::NewAddressFromString(kTopic);
  if (!msg || !address) {
    state.SkipWithError("reference message does not decode");
    return;
  }
  auto storage = std::make_shared<skelmor::testing::MemoryStorage>();
  storage->KeepBatches(false);
  auto store = std::make_shared<skelmor::testing::MemoryMetadataStore>();
  store->Set(std::string(kTopic), kMeterMeta);
  pipeline::ProcessConfig config{
      .ID = 1,
      .MqttBrokerAddr = "tcp://127.0.0.1:1",  // never contacted: the process is not started
      .InfluxDB = "bench",
      .BatchMaxSize = 1000,
      .Filters =
          std::vector<pipeline::Filter>{{.ID = 1, .Service = "meter_elec", .IsAtomic = true}},
      .Profile = "raw"};
  pipeline::Process process(
      config,
      {.storageFactory = [storage](const pipeline::ProcessConfig&)
           -> brix::Result<std::shared_ptr<skelmor::storage::DataStorage>> { return storage; }});
  process.SetMetadataStore(store);
  if (!process.Init()) {
    state.SkipWithError("process does not initialise");
    return;
  }
  for (auto _ : state) process.onMessage(kTopic, *address, *msg, {});
  if (!process.WaitWriterIdleForTest(60s) ||
      storage->WriteCalls() != static_cast<std::size_t>(state.iterations()) / 1000) {
    state.SkipWithError("the full batches did not reach the storage");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ns/message = time");
}
BENCHMARK(BM_ProcessOnMessage);

constexpr int kSeries = 1000;

aggregation::DataPoint seriesPoint(int series, std::uint8_t code, double value) {
  const std::string measurement =
      code == aggregation::kDiff ? "electricity_meter_energy_sampled" : "electricity_meter_power";
  return aggregation::DataPoint{
      .MeasurementName = measurement,
      .SeriesID = fmt::format("{};{};{};import", measurement, measurement, series),
      .Tags = {{"location_id", "3"},
               {"dev_id", std::to_string(series)},
               {"dev_type", "meter.main_elec"},
               {"topic",
                fmt::format("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:{}_0", series)},
               {"domain", "site1"},
               {"service", "meter_elec"},
               {"dir", "import"}},
      .Fields = {{"src", "-"}, {"unit", "W"}, {"value", value}},
      .AggregationFunc = code,
      .Value = value};
}

// Args: aggregation code, readings per series and interval. Each tick publishes one point per
// series (readings change from interval to interval).
void BM_AggregatorTick(benchmark::State& state) {
  const auto code = static_cast<std::uint8_t>(state.range(0));
  const int readings = static_cast<int>(state.range(1));
  aggregation::DataPointAggregator agg(24h, 300s);
  std::size_t consumed = 0;
  std::vector<aggregation::DataPoint> published;
  double base = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    for (int r = 0; r < readings; ++r) {
      base += 0.01;
      for (int s = 0; s < kSeries; ++s) agg.AddDataPoint(seriesPoint(s, code, base));
    }
    published.clear();
    state.ResumeTiming();
    agg.Tick(published);
    consumed += published.size();
  }
  state.counters["published/tick"] =
      static_cast<double>(consumed) / static_cast<double>(state.iterations());
  state.SetLabel("ns/tick = time");
}
BENCHMARK(BM_AggregatorTick)
    ->ArgNames({"code", "readings"})
    ->Args({aggregation::kLast, 1})
    ->Args({aggregation::kLast, 60})
    ->Args({aggregation::kMean, 60})
    ->Args({aggregation::kDiff, 1})
    ->Args({aggregation::kDiff, 60})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(20);

// AddDataPoint, per point, for 1000 LAST series.
void BM_AggregatorInput(benchmark::State& state) {
  aggregation::DataPointAggregator agg(24h, 300s);
  std::vector<aggregation::DataPoint> points;
  for (int s = 0; s < kSeries; ++s) points.push_back(seriesPoint(s, aggregation::kLast, 1.5));
  for (auto _ : state) {
    for (const auto& p : points) agg.AddDataPoint(p);
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_AggregatorInput)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
