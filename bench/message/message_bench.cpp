// Decoding and encoding a typical meter report, and gzip for it and for a 2 KB message.
//
// BM_Decode is measured against BM_DomParseBaseline, a full simdjson DOM parse of the same bytes
// in the same run; after the table the program prints their ratio (of medians when repeated).
// The goal is a ratio of at most 2.0.
//
// Both run on simdjson's portable kernel: the Debian build compiles On-Demand with it, and it is
// the only kernel on the hub's 32-bit ARM, so the program makes it the active one for the DOM
// parses too (the decoder's syntax check included). BM_DomParseNative parses with the best
// kernel of this CPU for comparison; the ratio against it is printed as well. BM_Decode also
// counts the heap allocations of a decode (allocs, per iteration).
//
//   message_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "brixlib/compressor.hpp"
#include "brixlib/log.hpp"
#include "brixlib/message.hpp"

// Every operator new of this program, counted (the benchmarks run on one thread).
namespace {
std::size_t allocations = 0;
}  // namespace

// GCC takes the malloc/free pair below for a mismatch once the replacements are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr std::string_view kReference =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"tags":null,)"
    R"("props":{"unit":"W"},"ver":"1","corid":"","ctime":"2024-05-01T12:30:45.12+02:00",)"
    R"("uid":"6d3f1c2e-8a4b-4c1d-9e2f-0a1b2c3d4e5f","src":"-"})";

brix::BrixMessagePtr referenceMessage() { return brix::NewMessageFromBytes(kReference).value(); }

// A str_map report whose JSON is about 2 KB.
std::string twoKilobyteMessage() {
  std::map<std::string, std::string> value;
  for (int i = 0; i < 80; ++i)
    value[fmt::format("sensor_{:02}", i)] = fmt::format("{:.3f}", i * 12.345);
  auto msg = brix::NewStrMapMessage("evt.sensor.report", "sensor_multi", value,
                                    brix::Props{{"unit", "C"}}, std::nullopt, nullptr);
  return msg->SerializeToJson().value();
}

// The best kernel of this CPU, taken before main makes the portable one active.
const simdjson::implementation* nativeKernel = nullptr;

void domParse(benchmark::State& state, simdjson::dom::parser& parser) {
  for (auto _ : state) {
    simdjson::dom::element doc;
    benchmark::DoNotOptimize(parser.parse(kReference.data(), kReference.size()).get(doc));
    benchmark::DoNotOptimize(doc);
  }
}

void BM_DomParseBaseline(benchmark::State& state) {
  simdjson::dom::parser parser;
  domParse(state, parser);
}
BENCHMARK(BM_DomParseBaseline);

void BM_DomParseNative(benchmark::State& state) {
  // A parser keeps the kernel that was active when it first allocated.
  auto& active = simdjson::get_active_implementation();
  const simdjson::implementation* portable = active;
  active = nativeKernel;
  simdjson::dom::parser parser;
  const auto allocated = parser.allocate(kReference.size());
  active = portable;
  if (allocated) {
    state.SkipWithError("allocate failed");
    return;
  }
  domParse(state, parser);
  state.SetLabel(nativeKernel->name());
}
BENCHMARK(BM_DomParseNative);

void BM_Decode(benchmark::State& state) {
  const std::size_t before = allocations;
  for (auto _ : state) {
    auto msg = brix::NewMessageFromBytes(kReference);
    benchmark::DoNotOptimize(msg);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  const auto msg = referenceMessage();
  for (auto _ : state) {
    auto json = msg->SerializeToJson();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_Encode);

void BM_GzipRoundTripReference(benchmark::State& state) {
  brix::MsgCompressor compressor;
  const auto msg = referenceMessage();
  for (auto _ : state) {
    auto back = brix::DecompressBrixMsg(compressor.CompressBrixMsg(*msg).value());
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_GzipRoundTripReference);

void BM_Compress2KB(benchmark::State& state) {
  brix::MsgCompressor compressor;
  const std::string json = twoKilobyteMessage();
  for (auto _ : state) {
    auto packed = compressor.CompressBinMsg(json);
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["bytes_in"] = static_cast<double>(json.size());
  state.counters["bytes_out"] = static_cast<double>(compressor.CompressBinMsg(json)->size());
}
BENCHMARK(BM_Compress2KB);

void BM_Decompress2KB(benchmark::State& state) {
  brix::MsgCompressor compressor;
  const std::string json = twoKilobyteMessage();
  const std::string packed = compressor.CompressBinMsg(json).value();
  for (auto _ : state) {
    auto plain = brix::DecompressBinMsg(packed);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_Decompress2KB);

// A hub-sized "j1c1" payload: the reference message, gzip-compressed.
void BM_DecompressReference(benchmark::State& state) {
  brix::MsgCompressor compressor;
  const std::string packed = compressor.CompressBrixMsg(*referenceMessage()).value();
  for (auto _ : state) {
    auto plain = brix::DecompressBinMsg(packed);
    benchmark::DoNotOptimize(plain);
  }
  state.counters["bytes_in"] = static_cast<double>(packed.size());
}
BENCHMARK(BM_DecompressReference);

// The usual table, then the decode time over the DOM parse time.
class DecodeRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      bool isMedian = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || isMedian) {
        const std::string& name = run.run_name.function_name;
        auto& slot = name == "BM_Decode"             ? decode_
                     : name == "BM_DomParseBaseline" ? baseline_
                     : name == "BM_DomParseNative"   ? native_
                                                     : other_;
        if (isMedian || !slot.median) slot = {run.GetAdjustedRealTime(), isMedian};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (decode_.time > 0 && baseline_.time > 0) {
      GetOutputStream() << fmt::format(
          "decode / DOM parse ({}) = {:.2f}  (goal <= 2.0; DOM and the decoder's syntax check: {}, "
          "On-Demand: {})\n",
          decode_.median ? "medians" : "single runs", decode_.time / baseline_.time,
          simdjson::get_active_implementation()->name(),
          simdjson::builtin_implementation()->name());
    }
    if (decode_.time > 0 && native_.time > 0) {
      GetOutputStream() << fmt::format(
          "decode / DOM parse on {} = {:.2f}  (DOM parse {}: {:.0f} ns, {}: {:.0f} ns)\n",
          nativeKernel->name(), decode_.time / native_.time,
          simdjson::get_active_implementation()->name(), baseline_.time, nativeKernel->name(),
          native_.time);
    }
  }

 private:
  struct Time {
    double time = 0;
    bool median = false;
  };
  Time decode_, baseline_, native_, other_;
};

}  // namespace

int main(int argc, char** argv) {
  brix::log::Logger::Instance().SetLevel(brix::log::Level::Error);
  // Not the active one as found: until first used that is a stand-in that detects the best
  // kernel and makes it active for good.
  nativeKernel = simdjson::get_available_implementations().detect_best_supported();
  auto& active = simdjson::get_active_implementation();
  const simdjson::implementation* portable = simdjson::get_available_implementations()["fallback"];
  if (portable == nullptr) {
    std::fprintf(stderr, "simdjson has no portable kernel\n");
    return 1;
  }
  active = portable;  // before the decoder's per-thread parser is made
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  DecodeRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
