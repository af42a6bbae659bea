// The cost and the gain of gzip-compressing write bodies: batches of realistic points encoded as
// line protocol, then compressed at a deflate level. Both steps are timed in the same iterations,
// so the compression is measured against the encoding of the very same batches.
//
//   storage_write_compression_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
//
// Arguments: the level and the points per batch. Counters: encode_ns and compress_ns per point,
// time_ratio ((encode + compress) / encode), plain_bytes and gzip_bytes of a batch, and
// bytes_ratio (gzip / plain).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "brixlib/compressor.hpp"
#include "realistic_points.hpp"
#include "storage/line_protocol.hpp"

namespace {

using namespace skelmor::storage;
using Clock = std::chrono::steady_clock;

const brix::TimePoint kStart = brix::TimePoint(std::chrono::seconds(1'714'550'400));
constexpr std::size_t kBatches = 8;

double nanos(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void BM_EncodeAndCompress(benchmark::State& state) {
  auto writer = brix::GzipWriter::New(static_cast<int>(state.range(0)));
  if (!writer) {
    state.SkipWithError(writer.error().Text().c_str());
    return;
  }
  const auto points = static_cast<std::size_t>(state.range(1));
  // Consecutive stretches of the endless realistic stream, as the writer sees them one after
  // another: values and times change from batch to batch.
  std::vector<std::vector<Point>> batches;
  for (std::size_t b = 0; b < kBatches; ++b) {
    batches.push_back(bench::RealisticPoints(b * points, points, kStart));
  }
  std::string plain;
  std::size_t round = 0;
  Clock::duration encoding{}, compressing{};
  double plainBytes = 0, packedBytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    plain.clear();
    AppendLineProtocol(plain, batches[round++ % kBatches], "ns");
    const auto encoded = Clock::now();
    auto packed = writer->Compress(plain);
    if (!packed) {
      state.SkipWithError("compression failed");
      return;
    }
    compressing += Clock::now() - encoded;
    encoding += encoded - start;
    plainBytes += static_cast<double>(plain.size());
    packedBytes += static_cast<double>(packed->size());
    benchmark::DoNotOptimize(packed->data());
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double allPoints = iterations * static_cast<double>(points);
  state.counters["encode_ns"] = nanos(encoding) / allPoints;
  state.counters["compress_ns"] = nanos(compressing) / allPoints;
  state.counters["time_ratio"] = (nanos(encoding) + nanos(compressing)) / nanos(encoding);
  state.counters["plain_bytes"] = plainBytes / iterations;
  state.counters["gzip_bytes"] = packedBytes / iterations;
  state.counters["bytes_ratio"] = packedBytes / plainBytes;
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
// The cheap levels (the service writes at kWriteGzipLevel) and 9, the message path's; a few
// points as a quiet hub's save interval collects them, up to a full batch.
BENCHMARK(BM_EncodeAndCompress)
    ->ArgsProduct({{1, 2, 3, 6, 9}, {10, 100, 1000}})
    ->ArgNames({"level", "points"});

}  // namespace

BENCHMARK_MAIN();
