// Batch-write cost of the three storage back ends in one run: the InfluxDB 1.x storage on a real
// local influxd (the baseline), the InfluxDB 2.x storage on the fake 2.x server, and the CSV
// storage in a temporary directory; and, for comparison, the 2.x storage when the server refuses
// every batch once, so that it writes point by point. Each round writes the same realistic
// 1000-point batches through WriteDataPoints on every back end, in a rotating order; medians per
// point are reported, with the 2.x and CSV figures as ratios of the 1.x one.
//
//   storage_backends_throughput [--batch 1000] [--batches 20] [--rounds 5]
//
// Exits non-zero when a write fails or a back end ends up with a different number of points.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "brixlib/log.hpp"
#include "storage/csv/csv_storage.hpp"
#include "storage/influxdb_v1/influx_v1_storage.hpp"
#include "storage/influxdb_v2/influx_v2_storage.hpp"
#include "realistic_points.hpp"
#include "support/csv_reader.hpp"
#include "support/fake_influxdb_v2.hpp"
#include "support/influxdb_server.hpp"

namespace {

using namespace skelmor::storage;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t batch = 1000;
  std::size_t batches = 20;
  std::size_t rounds = 5;
};

struct Backend {
  std::string name;
  std::unique_ptr<DataStorage> storage;
  std::function<std::size_t()> storedPoints;
  std::vector<double> nanosPerPoint;  // one per round
  std::function<void()> beforeBatch = [] {};
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!bench::ParseCounts(argc, argv,
                          {{"--batch", &options.batch},
                           {"--batches", &options.batches},
                           {"--rounds", &options.rounds}})) {
    std::fprintf(stderr, "usage: %s [--batch N] [--batches N] [--rounds N]\n", argv[0]);
    return 2;
  }
  brix::log::Logger::Instance().SetLevel(brix::log::Level::Warning);
  const brix::TimePoint start =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
      std::chrono::hours(1);

  skelmor::testing::InfluxdbServer influxd;
  influxd.Start();
  skelmor::testing::FakeInfluxdbV2 fake("bench-token");
  fake.Start();
  skelmor::testing::TempDir csvDir("skelmor-csv-bench");

  std::vector<Backend> backends;
  {
    auto v1 = NewInfluxV1Storage(influxd.Url(), "", "", "bench", "raw");
    if (!v1 || !(*v1)->InitDB("bench")) {
      std::fprintf(stderr, "cannot set up the 1.x database\n");
      return 1;
    }
    (*v1)->InitSimpleBuckets();
    InfluxV1Storage* raw = v1->get();
    backends.push_back({"InfluxDB 1.x (influxd 1.6)", std::move(*v1),
                        [raw] { return bench::CountValues(*raw, "\"gen_raw\"./.*/"); }});
  }
  // The 2.x storage of its own organisation on the fake server.
  auto v2Backend = [&fake](std::string name, std::string org, std::function<void()> beforeBatch) {
    auto v2 = NewInfluxV2Storage(fake.Url(), fake.Token(), org, "raw");
    if (!v2->InitDB(org)) throw std::runtime_error("cannot set up the 2.x organisation " + org);
    v2->InitSimpleBuckets();
    return Backend{std::move(name),
                   std::move(v2),
                   [&fake, org] { return fake.Points(org, "gen_raw").size(); },
                   {},
                   std::move(beforeBatch)};
  };
  backends.push_back(v2Backend("InfluxDB 2.x (fake server)", "bench", [] {}));
  // The same storage when the server refuses each batch once: one request per point, the cost
  // of writing point by point.
  backends.push_back(v2Backend("InfluxDB 2.x, point by point", "bench_refused",
                               [&fake] { fake.FailNext(1, 503, "unavailable", "refused once"); }));
  {
    auto csv = NewCsvStorage(csvDir.Path().string());
    if (!csv->InitDefaultBuckets()) {
      std::fprintf(stderr, "cannot open the CSV bucket file\n");
      return 1;
    }
    const std::filesystem::path dir = csvDir.Path();
    backends.push_back(
        {"CSV", std::move(csv), [dir] { return skelmor::testing::ReadCsvRecords(dir).size(); }});
  }

  fmt::print("batch={} points, batches per round={}, rounds={}\n", options.batch, options.batches,
             options.rounds);
  bool failed = false;
  for (std::size_t round = 0; round < options.rounds; ++round) {
    // The same points for every back end; new time stamps each round so nothing is overwritten.
    std::vector<PointBatch> batches(options.batches);
    for (std::size_t b = 0; b < options.batches; ++b) {
      const std::size_t first =
          (static_cast<std::size_t>(round) * options.batches + b) * options.batch;
      batches[b] = PointBatch{.Database = "bench",
                              .RetentionPolicy = "gen_raw",
                              .Points = bench::RealisticPoints(first, options.batch, start)};
    }
    for (std::size_t k = 0; k < backends.size(); ++k) {
      Backend& backend = backends[(k + round) % backends.size()];
      const auto t0 = Clock::now();
      for (const PointBatch& batch : batches) {
        backend.beforeBatch();
        if (auto written = backend.storage->WriteDataPoints(batch); !written) {
          fmt::print(stderr, "{}: WriteDataPoints failed: {}\n", backend.name,
                     written.error().Text());
          failed = true;
          break;
        }
      }
      const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      backend.nanosPerPoint.push_back(nanos / static_cast<double>(options.batches * options.batch));
    }
  }

  const std::size_t want =
      static_cast<std::size_t>(options.rounds) * options.batches * options.batch;
  const double baseline = bench::Median(backends[0].nanosPerPoint);
  for (Backend& backend : backends) {
    const double perPoint = bench::Median(backend.nanosPerPoint);
    const std::size_t stored = backend.storedPoints();
    fmt::print(
        "{:<28} median {:8.3f} us/point ({:9.0f} points/s), {:.2f}x the 1.x cost per point, stored "
        "{}\n",
        backend.name, perPoint / 1000.0, 1e9 / perPoint, perPoint / baseline, stored);
    if (stored != want) {
      fmt::print(stderr, "{}: stored {} points, want {}\n", backend.name, stored, want);
      failed = true;
    }
  }
  fmt::print("2.x / 1.x per point: {:.2f} (goal <= 2)\n",
             bench::Median(backends[1].nanosPerPoint) / baseline);
  backends.clear();
  fake.Stop();
  influxd.Stop();
  return failed ? 1 : 0;
}
