// Round-trip latency of Admin API commands as a bus client sees it: publish the command with a
// "resp_to" topic, wait for the correlated reply. Everything is real and local: Mosquitto, the
// site registry simulator, influxd behind process 1, the Admin API on its own connection.
//
//   admin_round_trip [--requests 500] [--points 10000] [--broker-nodelay 0|1]
//
// --broker-nodelay 1 sets Mosquitto's set_tcp_nodelay: by default the broker lets the kernel
// coalesce its small writes (Nagle's algorithm), which on loopback adds delayed-ACK waits of
// tens of milliseconds to every reply it forwards.
// Series measured one after the other with the same client: a bare echo responder on the same
// broker (the baseline: client, broker and transport costs only), "cmd.skprocess.get_list",
// "cmd.tsdb.get_data_points" reading back --points stored points, and the baseline again (drift).
// Each reports the median and the 99th percentile. Exits non-zero when something does not come up
// or a request fails.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "brixlib/log.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "integration/api/admin_stack.hpp"
#include "storage/point.hpp"
#include "storage/query_storage.hpp"
#include "support/influxdb_server.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/site_registry_simulator.hpp"

#ifndef SITE_REGISTRY_SIMULATOR
#define SITE_REGISTRY_SIMULATOR ""
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace st = skelmor::testing;

constexpr std::string_view kEchoTopic = "pt:j1/mt:cmd/rt:app/rn:bench_echo/ad:1";
constexpr std::string_view kMeasurement = "bench_points";

struct Options {
  std::size_t requests = 500;
  std::size_t points = 10'000;
  std::size_t brokerNoDelay = 0;  // Mosquitto's set_tcp_nodelay; off in its default configuration
};

// "--name number" pairs; requests and points must be positive.
bool parseArgs(int argc, char** argv, Options& options) {
  const struct {
    std::string_view name;
    std::size_t* value;
    std::size_t least;
  } kFlags[] = {{"--requests", &options.requests, 1},
                {"--points", &options.points, 1},
                {"--broker-nodelay", &options.brokerNoDelay, 0}};
  if (argc % 2 == 0) return false;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i], text = argv[i + 1];
    auto flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                             [&](const auto& f) { return f.name == name; });
    if (flag == std::end(kFlags)) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *flag->value);
    if (ec != std::errc() || end != text.data() + text.size() || *flag->value < flag->least) {
      return false;
    }
  }
  return true;
}

struct Figures {
  double median = 0;
  double p99 = 0;
};

Figures figuresOf(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.5), at(0.99)};
}

// Round trips of `request` to `topic`, in milliseconds; empty when one fails.
std::vector<double> measure(st::AdminApiStack& stack, std::string_view topic,
                            const brix::BrixMessage& request, std::size_t count,
                            const std::function<bool(const brix::BrixMessage&)>& check) {
  std::vector<double> ms;
  ms.reserve(count);
  for (std::size_t i = 0; i < count + count / 10; ++i) {  // the first tenth warms up
    brix::BrixMessage msg = request;
    msg.UID = fmt::format("bench-{}", i);
    msg.ResponseToTopic = std::string(st::kClientResponseTopic);
    const auto start = Clock::now();
    auto reply = stack.sync->SendReqRespBrix(topic, st::kClientResponseTopic, msg, 30s, false);
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply || !check(**reply)) {
      fmt::print(stderr, "{}: {}\n", request.Interface,
                 reply ? (*reply)->Interface : reply.error().Text());
      return {};
    }
    if (i >= count / 10) ms.push_back(took);
  }
  return ms;
}

// Stores `count` points of kMeasurement, one per second up to now, through process 1's storage.
bool storePoints(st::AdminApiStack& stack, std::size_t count) {
  auto storage = stack.integration->GetProcessByID(1)->Storage();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  skelmor::storage::PointBatch batch{.Database = stack.dbName(), .RetentionPolicy = "gen_default"};
  for (std::size_t i = 0; i < count; ++i) {
    auto point = skelmor::storage::NewPoint(std::string(kMeasurement), {{"dev_id", "7"}},
                                            {{"value", static_cast<double>(i % 1000) / 10}},
                                            now - std::chrono::seconds(count - i));
    if (!point) return false;
    batch.Points.push_back(std::move(*point));
    if (batch.Points.size() == 5000 || i + 1 == count) {
      if (!storage->WriteDataPoints(batch)) return false;
      batch.Points.clear();
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseArgs(argc, argv, options)) {
    fmt::print(stderr,
               "usage: admin_round_trip [--requests N] [--points N] [--broker-nodelay 0|1]\n");
    return 2;
  }
  brix::log::Logger::Instance().SetLevel(brix::log::Level::Error);
  try {
    st::MosquittoBroker broker(options.brokerNoDelay != 0 ? "set_tcp_nodelay true\n" : "");
    broker.Start();
    st::TempDir dir("skelmor-admin-bench");
    st::ChildProcess simulator = st::StartSiteRegistrySimulator(
        SITE_REGISTRY_SIMULATOR, SAMPLE_SITE_FILE, broker.Uri(), dir.Path() / "simulator.log");
    st::InfluxdbServer influxd;
    influxd.Start();

    st::AdminApiStack stack(broker.Uri(), influxd.Url(), "admin_bench");
    if (!stack.ok()) {
      fmt::print(stderr, "set-up: {}\n", stack.failure());
      return 1;
    }
    if (!storePoints(stack, options.points)) {
      fmt::print(stderr, "storing the points failed\n");
      return 1;
    }

    // The baseline: a transport on the same broker that answers at once.
    auto echo = brix::NewMqttTransport(broker.Uri(), "bench_echo", "", "", true, 1, 1, nullptr);
    if (!echo) return 1;
    brix::MqttTransport& responder = **echo;
    responder.SetMessageHandler([&responder](std::string_view, const brix::Address&,
                                             const brix::BrixMessagePtr& msg, std::string_view) {
      auto reply = brix::NewMessage("evt.echo.report", "bench_echo", "null", {}, std::nullopt,
                                    std::nullopt, msg.get());
      (void)responder.RespondToRequest(*msg, *reply);
    });
    if (!responder.Start(10s) || !responder.Subscribe(kEchoTopic)) return 1;

    auto plain = [](std::string interface, std::string valueType) {
      return *brix::NewMessage(std::move(interface), "skelmor", std::move(valueType), {},
                               std::nullopt, std::nullopt, nullptr);
    };
    const auto points = st::ObjectCommand(
        "cmd.tsdb.get_data_points",
        fmt::format(R"({{"proc_id":1,"measurement_name":"{}","relative_time":"1d"}})",
                    kMeasurement));
    const struct {
      const char* name;
      std::string_view topic;
      brix::BrixMessage request;
      std::function<bool(const brix::BrixMessage&)> check;
    } kSeries[] = {
        {"echo responder (baseline)", kEchoTopic, plain("cmd.echo.ping", "null"),
         [](const brix::BrixMessage& r) { return r.Interface == "evt.echo.report"; }},
        {"cmd.skprocess.get_list", st::kAdminCommandTopic, plain("cmd.skprocess.get_list", "null"),
         [](const brix::BrixMessage& r) {
           return r.Interface == "evt.skprocess.proc_list_report";
         }},
        {"cmd.tsdb.get_data_points", st::kAdminCommandTopic, points,
         [&](const brix::BrixMessage& r) {
           return r.Interface == "evt.tsdb.data_points_report" &&
                  static_cast<std::size_t>(std::count(r.ValueObj.begin(), r.ValueObj.end(), ']')) >=
                      options.points;
         }},
        {"echo responder (again)", kEchoTopic, plain("cmd.echo.ping", "null"),
         [](const brix::BrixMessage& r) { return r.Interface == "evt.echo.report"; }},
    };
    fmt::print(
        "{} requests per series after {} warm-up; {} stored points; broker set_tcp_nodelay {}\n",
        options.requests, options.requests / 10, options.points, options.brokerNoDelay != 0);
    fmt::print("{:<28} {:>10} {:>10}\n", "command", "median ms", "p99 ms");
    double baseline = 0;
    for (const auto& series : kSeries) {
      auto ms = measure(stack, series.topic, series.request, options.requests, series.check);
      if (ms.empty()) return 1;
      Figures f = figuresOf(std::move(ms));
      if (baseline == 0) baseline = f.median;
      fmt::print("{:<28} {:>10.3f} {:>10.3f}   x{:.1f} of the baseline median\n", series.name,
                 f.median, f.p99, f.median / baseline);
    }
    // The same read straight from the storage, without the bus: the database's share.
    auto storage = skelmor::storage::QueriesOf(stack.integration->GetProcessByID(1)->Storage());
    std::vector<double> direct;
    for (std::size_t i = 0; i < options.requests; ++i) {
      const auto start = Clock::now();
      auto response =
          storage->GetDataPoints({.measurementName = kMeasurement, .relativeTime = "1d"});
      if (!response) return 1;
      std::string json = response->ToJson();
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    Figures f = figuresOf(std::move(direct));
    fmt::print("{:<28} {:>10.3f} {:>10.3f}   (storage query and reply JSON, no bus)\n",
               "GetDataPoints direct", f.median, f.p99);
    responder.Stop();
    if (simulator.Stop() != 0) return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}
