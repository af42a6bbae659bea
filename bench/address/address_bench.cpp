// Parsing and serialising a device topic and matching it against a wildcard route, each next to
// a naive baseline that splits into vectors of strings, measured in the same run. After the table
// the program prints each operation's time as a ratio of its baseline (median when repeated).
//
//   address_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/address.hpp"
#include "brixlib/topics.hpp"

namespace {

// Topic and route agree segment by segment: the two "+" stand for "rn:zw" and "ad:1", and "#"
// takes the final "ad:2_0". The match therefore succeeds only at the last route segment, so the
// matchers are timed on a full walk rather than an early mismatch.
constexpr std::string_view kTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
constexpr std::string_view kRoute = "pt:j1/mt:evt/rt:dev/+/+/sv:meter_elec/#";

// ---- baselines: the same rules, written the obvious way ----

std::vector<std::string> naiveSplit(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == sep) {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Pushed unconditionally, so n separators give n+1 pieces: "a//b" yields "a", "", "b", and empty
  // text yields one empty string, never an empty vector.
  out.push_back(current);
  return out;
}

bool naiveParse(std::string_view topic, brix::Address& addr) {
  const auto segments = naiveSplit(topic, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto pieces = naiveSplit(segments[i], ':');
    // Only the first segment may lack a colon; anywhere else a single piece fails the size check
    // below. Fields set before such a failure stay in addr.
    if (i == 0 && pieces.size() == 1) {
      addr.GlobalPrefix = pieces[0];
      continue;
    }
    if (pieces.size() != 2) return false;
    const std::string& key = pieces[0];
    if (key == "pt") addr.PayloadType = pieces[1];
    if (key == "mt") addr.MsgType = pieces[1];
    if (key == "rt") addr.ResourceType = pieces[1];
    if (key == "rn") addr.ResourceName = pieces[1];
    if (key == "sv") addr.ServiceName = pieces[1];
    // "ad" occurs twice, and its meaning depends on whether "sv" came earlier: in kTopic "1"
    // becomes ResourceAddress and "2_0" ServiceAddress. This needs an addr whose ServiceName
    // starts empty.
    if (key == "ad")
      (addr.ServiceName.empty() ? addr.ResourceAddress : addr.ServiceAddress) = pieces[1];
  }
  return true;
}

std::string naiveSerialize(const brix::Address& a) {
  std::vector<std::string> parts = {"pt:" + a.PayloadType,     "mt:" + a.MsgType,
                                    "rt:" + a.ResourceType,    "rn:" + a.ResourceName,
                                    "ad:" + a.ResourceAddress, "sv:" + a.ServiceName,
                                    "ad:" + a.ServiceAddress};
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool naiveRouteIncludesTopic(std::string_view route, std::string_view topic) {
  const auto r = naiveSplit(route, '/');
  const auto t = naiveSplit(topic, '/');
  for (std::size_t i = 0; i < r.size(); ++i) {
    // The route outlasts the topic here, so it matches only if its next segment is "#": "a/#"
    // includes "a", while "a/+" does not.
    if (i >= t.size()) return r[i] == "#";
    if (r[i] == "#") return true;
    if (r[i] != "+" && r[i] != t[i]) return false;
  }
  // Every route segment matched without a "#", so a longer topic must still be refused: "a/b" does
  // not include "a/b/c".
  return r.size() == t.size();
}

brix::Address deviceAddress() {
  auto parsed = brix::NewAddressFromString(kTopic);
  return parsed ? *parsed : brix::Address{};
}

// ---- benchmarks ----

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto addr = brix::NewAddressFromString(kTopic);
    benchmark::DoNotOptimize(addr);
  }
}
BENCHMARK(BM_Parse);

void BM_NaiveParse(benchmark::State& state) {
  for (auto _ : state) {
    // Built afresh in each iteration because naiveParse reads ServiceName to place "ad"; a reused
    // address would send the first "ad" to ServiceAddress.
    brix::Address addr;
    benchmark::DoNotOptimize(naiveParse(kTopic, addr));
    benchmark::DoNotOptimize(addr);
  }
}
BENCHMARK(BM_NaiveParse);

void BM_Serialize(benchmark::State& state) {
  // Parsed before the loop, so only serialising is timed.
  brix::Address addr = deviceAddress();
  for (auto _ : state) {
    auto text = addr.Serialize();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Serialize);

void BM_NaiveSerialize(benchmark::State& state) {
  const brix::Address addr = deviceAddress();
  for (auto _ : state) {
    auto text = naiveSerialize(addr);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NaiveSerialize);

void BM_RouteIncludesTopic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brix::RouteIncludesTopic(kRoute, kTopic));
}
BENCHMARK(BM_RouteIncludesTopic);

void BM_NaiveRouteIncludesTopic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(naiveRouteIncludesTopic(kRoute, kTopic));
}
BENCHMARK(BM_NaiveRouteIncludesTopic);

// Prints the usual table, then "BM_X / BM_NaiveX" for every pair that ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const auto& name = run.run_name.function_name;
      // A median replaces any single-run time, and later single runs cannot overwrite it. Without
      // a median the last run reported wins.
      if (median || !fromMedian_.contains(name)) times_[name] = run.GetAdjustedRealTime();
      if (median) fromMedian_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : times_) {
      if (name.starts_with("BM_Naive")) continue;
      // Dropping the three characters of "BM_" turns "BM_Parse" into "BM_NaiveParse", so a new
      // pair must follow this naming to get a ratio. A pair with one half filtered out is skipped.
      // Times of 50 and 200 print 0.25; below 1 beats the baseline.
      const auto baseline = times_.find("BM_Naive" + name.substr(3));
      if (baseline == times_.end() || baseline->second <= 0) continue;
      GetOutputStream() << "ratio " << name << " / " << baseline->first << " = "
                        << time / baseline->second << "\n";
    }
  }

 private:
  // Keyed by function name without arguments, so parameterised variants of one benchmark would
  // share an entry.
  std::map<std::string, double> times_;
  std::set<std::string> fromMedian_;  // names whose time is a median
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags it recognises from argv, so whatever remains for the next check is an error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
