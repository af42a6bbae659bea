// Receive throughput of a started MqttTransport against a bare MQTT client that only counts (the
// baseline), in the same run. Each run starts a counting subscriber, then a publisher process
// (this program again, so its work does not land on the measured CPU clock) that sends N QoS 1
// copies of the reference meter report through a local Mosquitto. The transport parses every
// topic and decodes every payload before its handler counts it.
//
//   transport_throughput [--messages 100000] [--rounds 3] [--rate 0] [--gather-us 0]
//
// The transport is an intake as in the collection processes (TCP_NODELAY off); --gather-us sets
// its gather window (20000 in the collection processes).
// --rate paces the publisher to that many messages per second (0: as fast as it goes). The
// broker holds an unlimited queue per subscriber, so a subscriber that falls behind is not
// dropped from by the broker; what still does not arrive is reported as a drop (the transport
// drops what does not fit into its incoming queue, and stops itself only when that queue stays
// full while its task makes no progress for the stall period). Rounds alternate which side goes
// first; medians are reported, and the CPU ratio also round by round. Goals: received rate at least
// 0.95x the bare client's, CPU per message at most 1.2x. Exits non-zero when a subscriber cannot
// start.
#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brixlib/log.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "support/child_process.hpp"
#include "support/mosquitto_broker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using skelmor::testing::ChildProcess;
using skelmor::testing::MosquittoBroker;

constexpr const char* kTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
constexpr const char* kReferenceMessage =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,)"
    R"("tags":null,"props":{"unit":"W"},"ver":"1","corid":"",)"
    R"("ctime":"2024-05-01T12:30:45.12+02:00","uid":"6d3f1c2e-8a4b-4c1d-9e2f-0a1b2c3d4e5f",)"
    R"("src":"-"})";
// A run ends when every message arrived or none came for this long.
constexpr auto kIdleEnd = 3s;
// The publisher keeps at most this many messages unacknowledged.
constexpr std::size_t kPublishWindow = 100;

struct Options {
  std::size_t messages = 100'000;
  int rounds = 3;
  std::size_t rate = 0;  // messages per second; 0: unpaced
  std::size_t gatherUs = 0;
  int publishTo = 0;  // set in the publisher child: the broker's port
};

bool parseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string_view value = argv[i + 1];
    std::size_t number = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), number).ec != std::errc() ||
        (number == 0 && name != "--rate" && name != "--gather-us")) {
      return false;
    }
    if (name == "--messages") {
      options.messages = number;
    } else if (name == "--rounds") {
      options.rounds = static_cast<int>(number);
    } else if (name == "--rate") {
      options.rate = number;
    } else if (name == "--gather-us") {
      options.gatherUs = number;
    } else if (name == "--publish-to") {
      options.publishTo = static_cast<int>(number);
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The publisher child: a bare client that sends the messages, paced when a rate is given.
int publishMain(const Options& options) {
  mqtt::async_client client(fmt::format("tcp://127.0.0.1:{}", options.publishTo), "bench-pub");
  try {
    client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    std::deque<mqtt::delivery_token_ptr> inFlight;
    const std::size_t size = std::char_traits<char>::length(kReferenceMessage);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < options.messages; ++i) {
      if (options.rate > 0) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(i) / static_cast<double>(options.rate))));
      }
      if (inFlight.size() >= kPublishWindow) {
        inFlight.front()->wait();
        inFlight.pop_front();
      }
      inFlight.push_back(client.publish(kTopic, kReferenceMessage, size, 1, false));
    }
    for (auto& token : inFlight) token->wait();
    client.disconnect()->wait();
  } catch (const mqtt::exception& e) {
    fmt::print(stderr, "publisher: {}\n", e.what());
    return 1;
  }
  return 0;
}

// What the subscriber's callback updates: how many arrived, and when the first and last did.
struct Counter {
  std::atomic<std::size_t> count = 0;
  std::atomic<Clock::rep> first = 0;
  std::atomic<Clock::rep> last = 0;

  void Count() {
    const auto now = Clock::now().time_since_epoch().count();
    if (count.fetch_add(1, std::memory_order_relaxed) == 0) first.store(now);
    last.store(now, std::memory_order_relaxed);
  }
};

struct RunResult {
  bool stoppedItself = false;  // the transport's incoming queue overflowed for good
  std::size_t received = 0;
  double rate = 0;           // messages per second, first to last arrival
  double cpuPerMessage = 0;  // seconds of this process's CPU per received message
};

// Runs the publisher child and waits for the counter to settle.
RunResult measure(const MosquittoBroker& broker, const Options& options, Counter& counter) {
  const double cpuBefore = processCpuSeconds();
  ChildProcess publisher(
      {"/proc/self/exe", "--publish-to", std::to_string(broker.Port()), "--messages",
       std::to_string(options.messages), "--rate", std::to_string(options.rate)},
      broker.Dir() / "publisher.log");
  std::size_t seen = 0;
  auto lastProgress = Clock::now();
  while (counter.count.load() < options.messages && Clock::now() - lastProgress < kIdleEnd) {
    std::this_thread::sleep_for(10ms);
    if (const std::size_t now = counter.count.load(); now != seen) {
      seen = now;
      lastProgress = Clock::now();
    }
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  if (publisher.WaitExit(60s) != 0) fmt::print(stderr, "publisher: {}\n", publisher.ReadLog());

  RunResult result;
  result.received = counter.count.load();
  const auto span = Clock::duration(counter.last.load() - counter.first.load());
  if (result.received > 1 && span.count() > 0) {
    result.rate =
        static_cast<double>(result.received - 1) / std::chrono::duration<double>(span).count();
  }
  if (result.received > 0) result.cpuPerMessage = cpu / static_cast<double>(result.received);
  return result;
}

bool runBaseline(const MosquittoBroker& broker, const Options& options, RunResult& result) {
  Counter counter;
  mqtt::async_client client(broker.Uri(), "bench-bare");
  client.set_message_callback([&](mqtt::const_message_ptr) { counter.Count(); });
  try {
    client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    client.subscribe(kTopic, 1)->wait();
  } catch (const mqtt::exception& e) {
    fmt::print(stderr, "bare subscriber: {}\n", e.what());
    return false;
  }
  result = measure(broker, options, counter);
  client.disconnect()->wait();
  return true;
}

bool runTransport(const MosquittoBroker& broker, const Options& options, RunResult& result) {
  Counter counter;
  std::atomic<bool> stuck = false;
  auto transport = brix::NewMqttTransport(broker.Uri(), "bench-transport", "", "", true, 1, 1,
                                          [&](const brix::Error&) { stuck = true; });
  if (!transport) {
    fmt::print(stderr, "transport: {}\n", transport.error().Text());
    return false;
  }
  (*transport)
      ->SetMessageHandler([&](std::string_view, const brix::Address&, const brix::BrixMessagePtr&,
                              std::string_view) { counter.Count(); });
  (*transport)->SetGatherWindow(std::chrono::microseconds(options.gatherUs));
  (*transport)->SetNoDelay(false);  // an intake, as the collection processes set it up
  if (auto started = (*transport)->Start(10s); !started) {
    fmt::print(stderr, "transport start: {}\n", started.error().Text());
    return false;
  }
  if (auto subscribed = (*transport)->Subscribe(kTopic); !subscribed) {
    fmt::print(stderr, "transport subscribe: {}\n", subscribed.error().Text());
    return false;
  }
  result = measure(broker, options, counter);
  result.stoppedItself = stuck;
  (*transport)->Stop();
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseArgs(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--messages N] [--rounds N] [--rate N] [--gather-us N]\n",
                 argv[0]);
    return 2;
  }
  if (options.publishTo != 0) return publishMain(options);
  brix::log::Logger::Instance().SetLevel(brix::log::Level::Warning);

  // No per-subscriber queue limit: a subscriber that falls behind is queued for, not dropped.
  MosquittoBroker broker("max_queued_messages 0");
  broker.Start();

  fmt::print("messages={} payload bytes={} rounds={} rate={} gather window={} us\n",
             options.messages, std::char_traits<char>::length(kReferenceMessage), options.rounds,
             options.rate > 0 ? fmt::format("{}/s", options.rate) : std::string("unpaced"),
             options.gatherUs);
  std::vector<double> bareRates, transportRates, bareCpu, transportCpu, cpuRatios;
  std::size_t bareDrops = 0, transportDrops = 0;
  int stoppedRounds = 0;
  for (int round = 0; round < options.rounds; ++round) {
    RunResult bare, ours;
    const bool bareFirst = round % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool ok = (side == 0) == bareFirst ? runBaseline(broker, options, bare)
                                               : runTransport(broker, options, ours);
      if (!ok) return 1;
    }
    bareRates.push_back(bare.rate);
    transportRates.push_back(ours.rate);
    bareCpu.push_back(bare.cpuPerMessage);
    transportCpu.push_back(ours.cpuPerMessage);
    if (bare.cpuPerMessage > 0) cpuRatios.push_back(ours.cpuPerMessage / bare.cpuPerMessage);
    bareDrops += options.messages - bare.received;
    transportDrops += options.messages - ours.received;
    if (ours.stoppedItself) ++stoppedRounds;
    fmt::print(
        "round {}: bare {:.0f} msgs/s ({} received, {:.1f} us CPU/msg), transport {:.0f} msgs/s "
        "({} received, {:.1f} us CPU/msg){}\n",
        round + 1, bare.rate, bare.received, bare.cpuPerMessage * 1e6, ours.rate, ours.received,
        ours.cpuPerMessage * 1e6,
        ours.stoppedItself ? ", stopped itself: main msg queue stuck" : "");
  }
  const double bareMedian = median(bareRates), transportMedian = median(transportRates);
  // A transport that stopped itself counted only the messages before it did; its rate is not
  // comparable with a run that received them all.
  const std::string ratio = stoppedRounds == 0 && bareMedian > 0
                                ? fmt::format("{:.3f}", transportMedian / bareMedian)
                                : fmt::format("n/a (transport stopped itself in {} of {} rounds)",
                                              stoppedRounds, options.rounds);
  const double bareCpuMedian = median(bareCpu), transportCpuMedian = median(transportCpu);
  fmt::print(
      "median: bare {:.0f} msgs/s, transport {:.0f} msgs/s, ratio {} (goal >= 0.95); CPU per "
      "message: transport {:.1f} us, bare {:.1f} us, ratio {:.2f} (goal <= 1.2); drops: "
      "transport {}, bare {}\n",
      bareMedian, transportMedian, ratio, transportCpuMedian * 1e6, bareCpuMedian * 1e6,
      bareCpuMedian > 0 ? transportCpuMedian / bareCpuMedian : 0.0, transportDrops, bareDrops);
  // The two sides of a round ran back to back: their ratio holds when the machine's speed drifts
  // between rounds, which the ratio of the medians does not.
  if (!cpuRatios.empty()) {
    const auto [low, high] = std::minmax_element(cpuRatios.begin(), cpuRatios.end());
    fmt::print("CPU per message, ratio round by round: median {:.2f}, min {:.2f}, max {:.2f}\n",
               median(cpuRatios), *low, *high);
  }
  return 0;
}
