// Line-protocol encoding of a 1000-point batch of realistic points, and building those points,
// in points per second.
//
//   storage_line_protocol_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "storage/line_protocol.hpp"
#include "realistic_points.hpp"

namespace {

using namespace skelmor::storage;

// A fixed start instead of the clock keeps the encoded text the same from run to run.
const brix::TimePoint kStart = brix::TimePoint(std::chrono::seconds(1'714'550'400));

void BM_EncodeBatch(benchmark::State& state) {
  const auto points = bench::RealisticPoints(0, static_cast<std::size_t>(state.range(0)), kStart);
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later passes time encoding and not buffer growth; without it
    // the text would pile up.
    out.clear();
    AppendLineProtocol(out, points, "ns");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Each pass encodes the same points, so the last pass's size stands for them all.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_EncodeBatch)->Arg(1000);

void BM_BuildPoints(benchmark::State& state) {
  for (auto _ : state) {
    auto points = bench::RealisticPoints(0, static_cast<std::size_t>(state.range(0)), kStart);
    // The points are destroyed at the end of each pass, so freeing them is timed too.
    benchmark::DoNotOptimize(points.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildPoints)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
