// The spool's cost for a batch of realistic points (the argument: points per batch), per point:
// the record's encoding alone, the encoding packed (compressed, checksummed), an append (one
// transaction synced to disk, then a checkpoint), and the replay of the oldest batch with its
// removal once confirmed. Appends and removals wait for the disk (their rates are per second of
// real time): their figures are mostly the disk's.
//
//   spool_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "realistic_points.hpp"
#include "spool/batch_codec.hpp"
#include "spool/spool.hpp"
#include "spool/spool_record.hpp"

namespace {

using namespace skelmor;
namespace fs = std::filesystem;

constexpr std::uint64_t kBound = 256 * 1024 * 1024;
const brix::TimePoint kStart = brix::TimePoint(std::chrono::seconds(1'714'550'400));

storage::PointBatch realisticBatch(std::size_t points) {
  return storage::PointBatch{.Database = "skelmor",
                             .RetentionPolicy = "gen_raw",
                             .Points = storage::bench::RealisticPoints(0, points, kStart)};
}

// A folder of its own for one benchmark's spool, removed afterwards.
class SpoolFolder {
 public:
  SpoolFolder() {
    std::string pattern = (fs::temp_directory_path() / "skelmor-spool-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~SpoolFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string Database() const { return (path_ / "batches.db").string(); }

 private:
  fs::path path_;
};

std::unique_ptr<spool::Spool> openSpool(const SpoolFolder& folder, benchmark::State& state) {
  spool::DamageTally damaged;
  auto opened = spool::Spool::Open(folder.Database(), kBound, damaged);
  if (!opened) {
    state.SkipWithError(opened.error().Text().c_str());
    return nullptr;
  }
  return std::move(*opened);
}

void perPoint(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EncodeBatch(benchmark::State& state) {
  const auto batch = realisticBatch(static_cast<std::size_t>(state.range(0)));
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    spool::EncodeBatch(batch, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  perPoint(state);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_EncodeBatch)->Arg(200);

void BM_PackRecord(benchmark::State& state) {
  const auto batch = realisticBatch(static_cast<std::size_t>(state.range(0)));
  spool::RecordPacker packer;
  std::size_t stored = 0;
  for (auto _ : state) {
    auto record = packer.Pack(batch);
    stored = record ? record->payload.size() : 0;
    benchmark::DoNotOptimize(stored);
  }
  perPoint(state);
  state.counters["stored_bytes"] = static_cast<double>(stored);
}
BENCHMARK(BM_PackRecord)->Arg(200);

void BM_Append(benchmark::State& state) {
  const auto batch = realisticBatch(static_cast<std::size_t>(state.range(0)));
  SpoolFolder folder;
  auto spool = openSpool(folder, state);
  if (!spool) return;
  for (auto _ : state) {
    if (auto appended = spool->Append(batch); !appended) {
      state.SkipWithError(appended.error().Text().c_str());
      break;
    }
  }
  perPoint(state);
  state.counters["disk_bytes_per_batch"] =
      static_cast<double>(spool->Bytes()) /
      static_cast<double>(std::max<std::size_t>(spool->Batches(), 1));
}
BENCHMARK(BM_Append)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayAndRemove(benchmark::State& state) {
  const auto batch = realisticBatch(static_cast<std::size_t>(state.range(0)));
  SpoolFolder folder;
  auto spool = openSpool(folder, state);
  if (!spool) return;
  spool::DamageTally damaged;
  for (auto _ : state) {
    if (spool->Batches() == 0) {
      // Refilled outside the timing, a few dozen batches at a time as an outage leaves them.
      state.PauseTiming();
      for (int i = 0; i < 50; ++i) (void)spool->Append(batch);
      state.ResumeTiming();
    }
    auto oldest = spool->Oldest(damaged);
    if (!oldest || !*oldest) {
      state.SkipWithError("the spool gave no batch");
      break;
    }
    benchmark::DoNotOptimize((*oldest)->batch.Points.data());
    if (auto removed = spool->Remove((*oldest)->id); !removed) {
      state.SkipWithError(removed.error().Text().c_str());
      break;
    }
  }
  perPoint(state);
}
BENCHMARK(BM_ReplayAndRemove)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
