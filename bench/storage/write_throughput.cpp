// Write throughput to a local influxd: realistic points in fixed-size batches through
// WriteDataPoints, against posting the very same line-protocol bytes with the curl command-line
// tool over one kept-alive connection (the baseline), in the same run. Each round writes into two
// fresh databases, alternating which side goes first; medians are reported.
//
//   storage_write_throughput [--points 1000000] [--batch 1000] [--rounds 3]
//
// Exits non-zero when a write fails or a database ends up with a different number of points.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brixlib/log.hpp"
#include "storage/influxdb_v1/influx_v1_storage.hpp"
#include "storage/line_protocol.hpp"
#include "bench_support.hpp"
#include "realistic_points.hpp"
#include "support/influxdb_server.hpp"

namespace {

using namespace skelmor::storage;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// These defaults hold for any option not given, as the parser gets pointers to the fields. They
// make 1,000 batches of 1,000 points in each of three rounds.
struct Options {
  std::size_t points = 1'000'000;
  std::size_t batch = 1000;
  std::size_t rounds = 3;
};

// Drops any database of that name before creating it, so points left there cannot add to the count
// taken after the round. The result of the drop is ignored; a failed connection or creation
// throws, and main does not catch it.
std::unique_ptr<InfluxV1Storage> freshDatabase(const std::string& url, const std::string& db) {
  auto storage = NewInfluxV1Storage(url, "", "", db, "raw");
  if (!storage) throw std::runtime_error(storage.error().Text());
  (void)(*storage)->DropDB(db);
  if (auto created = (*storage)->InitDB(db); !created) throw std::runtime_error(created.error().Text());
  (*storage)->InitSimpleBuckets();
  return std::move(*storage);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!bench::ParseCounts(argc, argv,
                          {{"--points", &options.points},
                           {"--batch", &options.batch},
                           {"--rounds", &options.rounds}})) {
    std::fprintf(stderr, "usage: %s [--points N] [--batch N] [--rounds N]\n", argv[0]);
    return 2;
  }
  brix::log::Logger::Instance().SetLevel(brix::log::Level::Warning);
  // Rounds up so a remainder gets its own shorter batch: 2,500 points in batches of 1,000 give
  // 3499 / 1000 = 3, the last holding 500.
  const std::size_t batches = (options.points + options.batch - 1) / options.batch;
  const brix::TimePoint start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);

  skelmor::testing::InfluxdbServer server;
  server.Start();
  const std::string url = server.Url();
  skelmor::testing::TempDir work("skelmor-write-bench");

  // The batches, built once, and their line-protocol bytes in one file each for curl.
  std::vector<PointBatch> prepared(batches);
  std::size_t bytes = 0;
  std::string config;
  for (std::size_t b = 0; b < batches; ++b) {
    const std::size_t first = b * options.batch;
    prepared[b].RetentionPolicy = "gen_raw";
    // Every batch shares one start time and passes its offset into the stream, so the batches
    // continue one another. InfluxDB overwrites a point with the same series and timestamp, so
    // repeated points would leave the final count short.
    prepared[b].Points = bench::RealisticPoints(first, std::min(options.batch, options.points - first), start);
    std::string body;
    AppendLineProtocol(body, prepared[b].Points, "ns");
    bytes += body.size();
    const fs::path file = work.Path() / fmt::format("batch{:06}.lp", b);
    skelmor::testing::WriteFile(file, body);
    // Each stanza is one curl transfer. "next" resets the per-transfer options, and the last
    // stanza omits it because no transfer follows. The empty Expect header stops curl from waiting
    // for a 100-continue answer. Response bodies go to /dev/null, so the output holds one status
    // code per line.
    config += fmt::format(
        "url = \"{}/write?db=DBNAME&rp=gen_raw&precision=ns\"\ndata-binary = \"@{}\"\n"
        "header = \"Content-Type: text/plain; charset=utf-8\"\nheader = \"Expect:\"\noutput = \"/dev/null\"\n"
        "write-out = \"%{{http_code}}\\n\"\n{}",
        url, file.string(), b + 1 < batches ? "next\n" : "");
  }
  fmt::print("points={} batch={} batches={} line-protocol bytes={} rounds={}\n", options.points, options.batch,
             batches, bytes, options.rounds);

  std::vector<double> oursRates, curlRates;
  bool failed = false;
  for (std::size_t round = 0; round < options.rounds; ++round) {
    const std::string oursDb = fmt::format("bench_lib_{}", round), curlDb = fmt::format("bench_curl_{}", round);
    auto ours = freshDatabase(url, oursDb);
    auto baseline = freshDatabase(url, curlDb);

    auto runOurs = [&] {
      const auto t0 = Clock::now();
      for (PointBatch& batch : prepared) {
        // The prepared batches are shared by all rounds, so the target database must be set anew
        // before each write.
        batch.Database = oursDb;
        if (auto written = ours->WriteDataPoints(batch); !written) {
          fmt::print(stderr, "WriteDataPoints failed: {}\n", written.error().Text());
          failed = true;
          break;
        }
      }
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto runCurl = [&] {
      std::string roundConfig = config;
      // Every stanza names the database once, so all placeholders are replaced. Resuming the
      // search at the same position is fine because the inserted name does not contain the
      // placeholder.
      for (std::size_t at = roundConfig.find("DBNAME"); at != std::string::npos; at = roundConfig.find("DBNAME", at)) {
        roundConfig.replace(at, 6, curlDb);
      }
      const fs::path configFile = work.Path() / "curl.config";
      const fs::path statusFile = work.Path() / fmt::format("curl{}.out", round);
      skelmor::testing::WriteFile(configFile, roundConfig);
      // The measured time includes starting curl, reading its config and waiting for its exit.
      const auto t0 = Clock::now();
      skelmor::testing::ChildProcess curl({"curl", "-s", "-K", configFile.string()}, statusFile);
      const auto status = curl.WaitExit(std::chrono::minutes(30));
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      const std::string statuses = skelmor::testing::ReadFile(statusFile);
      std::size_t accepted = 0;
      // InfluxDB answers an accepted write with 204, so the output "204\n204\n400\n" counts as
      // two. The count is needed beside the exit status because curl exits with 0 on HTTP errors
      // unless told otherwise.
      for (std::size_t at = 0; (at = statuses.find("204\n", at)) != std::string::npos; at += 4) ++accepted;
      if (status != 0 || accepted != batches) {
        fmt::print(stderr, "curl failed: status {} answers {}\n", status.value_or(-1), statuses.substr(0, 200));
        failed = true;
      }
      return seconds;
    };

    double oursSeconds = 0, curlSeconds = 0;
    if (round % 2 == 0) {
      oursSeconds = runOurs();
      curlSeconds = runCurl();
    } else {
      curlSeconds = runCurl();
      oursSeconds = runOurs();
    }
    // The regular expression covers every measurement under the retention policy. Both databases
    // are on the same server, so one storage object can query both.
    const std::size_t oursCount = bench::CountValues(*ours, "\"" + oursDb + "\".\"gen_raw\"./.*/"),
                      curlCount = bench::CountValues(*ours, "\"" + curlDb + "\".\"gen_raw\"./.*/");
    if (oursCount != options.points || curlCount != options.points) {
      fmt::print(stderr, "stored points: WriteDataPoints {} curl {} (want {})\n", oursCount, curlCount, options.points);
      failed = true;
    }
    // Uses the requested number of points, so the rate is meaningful only if the count above
    // matched: 1,000,000 points in 2 s give 500,000 points/s.
    oursRates.push_back(static_cast<double>(options.points) / oursSeconds);
    curlRates.push_back(static_cast<double>(options.points) / curlSeconds);
    fmt::print("round {}: WriteDataPoints {:.3f} s ({:.0f} points/s), curl {:.3f} s ({:.0f} points/s)\n", round + 1,
               oursSeconds, oursRates.back(), curlSeconds, curlRates.back());
    (void)ours->DropDB(oursDb);
    (void)ours->DropDB(curlDb);
  }
  // Each side's median is taken separately, so the two may come from different rounds. The goal is
  // only printed; missing it does not change the exit status.
  const double oursMedian = bench::Median(oursRates), curlMedian = bench::Median(curlRates);
  fmt::print("median: WriteDataPoints {:.0f} points/s, curl {:.0f} points/s, ratio {:.3f} (goal >= 0.9)\n", oursMedian,
             curlMedian, oursMedian / curlMedian);
  server.Stop();
  return failed ? 1 : 0;
}
