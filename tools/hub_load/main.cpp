// hub_load: publishes the traffic of a busy hub at a fixed rate, for the demo and the end-to-end
// benchmark. See README.md for the options.
#include <fmt/format.h>
#include <getopt.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "hub_traffic.hpp"
#include "rate_pacer.hpp"
#include "send_tally.hpp"

namespace {

using skelmor::tools::RatePacer;
using skelmor::tools::SendTally;

constexpr const char* kUsage =
    "usage: hub_load [--broker URI] [--rate N] [--duration SECONDS] [--count N] [--qos 0|1]\n"
    "                [--mix power=40,energy=10,temperature=25,humidity=15,setpoint=10]\n"
    "                [--gzip-share 0.1] [--seed N] [--user NAME] [--password TEXT]\n"
    "                [--client-id ID] [--json] [--help]\n"
    "Publishes meter power and energy readings, temperature and humidity reports and thermostat\n"
    "set points of the sample site's devices at a fixed rate, then prints what it sent.\n"
    "  --broker URI       default tcp://127.0.0.1:1883\n"
    "  --rate N           messages per second, default 100; 0 sends as fast as it goes\n"
    "  --duration SECONDS how long to send (default 10 unless --count is given)\n"
    "  --count N          how many messages to send; with --duration the first limit reached\n"
    "  --qos 0|1          publish QoS, default 1 (then a message counts once acknowledged)\n"
    "  --mix WEIGHTS      relative weights of the kinds; a kind left out keeps its default\n"
    "  --gzip-share F     fraction of messages sent gzip-compressed as j1c1, default 0.1\n"
    "  --seed N           seed of the kinds, devices, values and encodings, default 1\n"
    "  --user, --password broker login (the password may come from HUB_LOAD_PASSWORD instead)\n"
    "  --client-id ID     default hub_load_<pid>\n"
    "  --json             also print the tally as one JSON line at the end\n"
    "Exit status: 0 all sent (and acknowledged), 1 some failed, 2 bad options or no broker.\n";

// The client keeps at most this many messages unacknowledged; the sender waits for the oldest.
constexpr std::size_t kPublishWindow = 200;

// Settings of one run, filled by parseOptions. duration and count stay empty when not given, which
// lets the parser choose a default limit and tells RatePacer which limits apply.
struct Options {
  std::string broker = "tcp://127.0.0.1:1883";
  double rate = 100;
  std::optional<double> duration;
  std::optional<std::uint64_t> count;
  int qos = 1;
  skelmor::tools::KindWeights weights = skelmor::tools::kDefaultWeights;
  double gzipShare = 0.1;
  std::uint64_t seed = 1;
  std::string user;
  std::string password;
  // A broker drops an existing connection when another client connects with the same id, so the
  // pid lets several runs on one host work side by side.
  std::string clientID = fmt::format("hub_load_{}", ::getpid());
  bool json = false;
};

// Parses the whole text as one number, with strtod for floating-point types and base 10 strtoull
// for the rest. Empty text, trailing characters as in "10x" and values the C function finds out of
// range give false. `out` may have been written by then, so use it only after true.
template <class T>
bool parseNumber(const char* text, T& out) {
  char* end = nullptr;
  // The C functions set errno on overflow but do not clear it on success, so a stale value would
  // make a good number fail.
  errno = 0;
  if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(std::strtod(text, &end));
  } else {
    // strtoull accepts a minus sign and wraps the result: "-1" would read as 18446744073709551615.
    if (*text == '-') return false;
    out = static_cast<T>(std::strtoull(text, &end, 10));
  }
  return errno == 0 && end != text && *end == '\0';
}

// Fills `o`; false with a message on stderr for a bad option. `help` is set for --help.
bool parseOptions(int argc, char** argv, Options& o, bool& help) {
  // The letters are just the labels of the switch below. The short option string passed to
  // getopt_long is empty, so "-r" ends in the default case and prints the usage.
  static const option kLong[] = {{"broker", required_argument, nullptr, 'b'},
                                 {"rate", required_argument, nullptr, 'r'},
                                 {"duration", required_argument, nullptr, 'd'},
                                 {"count", required_argument, nullptr, 'n'},
                                 {"qos", required_argument, nullptr, 'q'},
                                 {"mix", required_argument, nullptr, 'm'},
                                 {"gzip-share", required_argument, nullptr, 'z'},
                                 {"seed", required_argument, nullptr, 's'},
                                 {"user", required_argument, nullptr, 'u'},
                                 {"password", required_argument, nullptr, 'p'},
                                 {"client-id", required_argument, nullptr, 'i'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  // Read before the options are parsed so that --password replaces it.
  if (const char* password = std::getenv("HUB_LOAD_PASSWORD")) o.password = password;
  // getopt_long stores the matched row of kLong here; the bad value message takes the option's
  // name from it.
  int index = 0;
  for (int c; (c = getopt_long(argc, argv, "", kLong, &index)) != -1;) {
    bool ok = true;
    switch (c) {
      case 'b':
        o.broker = optarg;
        break;
      case 'r':
        // strtod also accepts "nan", which fails this comparison and is refused with the negative
        // rates.
        ok = parseNumber(optarg, o.rate) && o.rate >= 0;
        break;
      case 'd':
        // emplace() creates the value parseNumber writes into and marks the limit as given.
        ok = parseNumber(optarg, o.duration.emplace()) && *o.duration > 0;
        break;
      case 'n':
        ok = parseNumber(optarg, o.count.emplace());
        break;
      case 'q':
        ok = parseNumber(optarg, o.qos) && o.qos <= 1;
        break;
      case 'm': {
        auto weights = skelmor::tools::ParseKindWeights(optarg);
        if (!weights) {
          fmt::print(stderr, "hub_load: --mix: {}\n", weights.error());
          return false;
        }
        o.weights = *weights;
        break;
      }
      case 'z':
        ok = parseNumber(optarg, o.gzipShare) && o.gzipShare >= 0 && o.gzipShare <= 1;
        break;
      case 's':
        ok = parseNumber(optarg, o.seed);
        break;
      case 'u':
        o.user = optarg;
        break;
      case 'p':
        o.password = optarg;
        break;
      case 'i':
        o.clientID = optarg;
        break;
      case 'j':
        o.json = true;
        break;
      // Ends the parsing at once, so options after --help are not looked at.
      case 'h':
        help = true;
        return true;
      default:
        return false;
    }
    if (!ok) {
      fmt::print(stderr, "hub_load: bad value \"{}\" for --{}\n", optarg, kLong[index].name);
      return false;
    }
  }
  if (optind != argc) return false;
  // With --count 5000 alone the run has no time limit; with neither option it lasts 10 seconds,
  // which is 1000 messages at the default rate.
  if (!o.count && !o.duration) o.duration = 10;
  if (o.rate == 0 && !o.count && !o.duration) return false;
  return true;
}

// Waits for the oldest message in flight; counts it as acknowledged or failed.
void settleOldest(std::deque<mqtt::delivery_token_ptr>& inFlight, SendTally& tally) {
  try {
    // Blocks until the client completes this delivery and throws if it failed; inFlight must not
    // be empty. Messages are settled in the order they were sent, so a later one that has already
    // failed is noticed when its turn comes.
    inFlight.front()->wait();
    ++tally.acked;
  } catch (const mqtt::exception& e) {
    // Only the first failure is printed, so a lost broker does not flood stderr. publish() tests
    // the same counter, so the two print at most one message between them.
    if (tally.failed++ == 0) fmt::print(stderr, "hub_load: publish failed: {}\n", e.what());
  }
  inFlight.pop_front();
}

// Hands one message to the client. When the client's own buffer is full (it still holds
// messages it has not written out), waits for the oldest in flight and tries again.
void publish(mqtt::async_client& client, const skelmor::tools::HubMessage& msg, int qos,
             std::deque<mqtt::delivery_token_ptr>& inFlight, SendTally& tally) {
  // Each retry takes one token out of inFlight, so the loop ends: the client accepts the message,
  // or the queue runs empty and the refusal counts as a failure.
  for (;;) {
    try {
      inFlight.push_back(
          client.publish(msg.topic, msg.payload.data(), msg.payload.size(), qos, false));
      return;
    } catch (const mqtt::exception& e) {
      if (e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES && !inFlight.empty()) {
        settleOldest(inFlight, tally);
        continue;
      }
      if (tally.failed++ == 0) fmt::print(stderr, "hub_load: publish refused: {}\n", e.what());
      return;
    }
  }
}

// Connects, sends, waits for the rest and prints the tally; the result is the exit status. A
// message counted as sent ends up in acked or failed, so sent equals their sum, unless an encoding
// error ended the run: that adds a failure without a send.
int run(const Options& o) {
  // Twice the window, 400 messages, leaves room above the 200 at which the sender starts to wait
  // by itself.
  mqtt::async_client client(o.broker, o.clientID, static_cast<int>(kPublishWindow) * 2, nullptr);
  auto connect = mqtt::connect_options_builder().clean_session(true).max_inflight(
      static_cast<int>(kPublishWindow) * 2);
  if (!o.user.empty()) connect.user_name(o.user);
  if (!o.password.empty()) connect.password(o.password);
  try {
    client.connect(connect.finalize())->wait();
  } catch (const mqtt::exception& e) {
    fmt::print(stderr, "hub_load: cannot connect to {}: {}\n", o.broker, e.what());
    return 2;
  }

  skelmor::tools::HubTraffic traffic(o.weights, o.gzipShare, o.seed);
  const RatePacer pacer(
      o.rate, o.count,
      o.duration ? std::optional(std::chrono::duration<double>(*o.duration)) : std::nullopt);
  SendTally tally{.targetRate = o.rate, .qos = o.qos};
  std::deque<mqtt::delivery_token_ptr> inFlight;
  const auto start = RatePacer::Clock::now();
  auto lastSend = start;
  // At 100 per second for 10 seconds the pacer plans 1000 messages, index 0 to 999, the last due
  // at 9.99 s. An unpaced run with a duration ends by the clock instead, hence the current time in
  // each check.
  for (std::uint64_t i = 0; !pacer.Finished(start, RatePacer::Clock::now(), i); ++i) {
    // The message is built before the wait, so the time spent encoding it does not delay its
    // sending while the run is on schedule.
    auto msg = traffic.Next();
    if (!msg) {
      fmt::print(stderr, "hub_load: cannot encode a message: {}\n", msg.error());
      ++tally.failed;
      break;
    }
    // Returns at once when the due time has passed, which lets a late sender catch up. At 100 per
    // second, message 250 is due 2.5 s after start.
    std::this_thread::sleep_until(pacer.DueTime(start, i));
    // One token leaves before the next is added, so inFlight never holds more than kPublishWindow.
    // In an unpaced run this wait ties the sender to the speed of the broker.
    if (inFlight.size() >= kPublishWindow) settleOldest(inFlight, tally);
    tally.Count(*msg);
    publish(client, *msg, o.qos, inFlight, tally);
    lastSend = RatePacer::Clock::now();
  }
  // Taken up to the last hand-over and before the remaining deliveries are awaited, so slow final
  // acknowledgements do not lower the reported rate.
  tally.seconds = std::chrono::duration<double>(lastSend - start).count();
  while (!inFlight.empty()) settleOldest(inFlight, tally);
  // A failed disconnect is reported but leaves the exit status alone, since the deliveries have
  // been settled by now.
  try {
    client.disconnect()->wait();
  } catch (const mqtt::exception& e) {
    fmt::print(stderr, "hub_load: disconnect: {}\n", e.what());
  }

  std::fputs(tally.Summary().c_str(), stdout);
  if (o.json) std::puts(tally.Json().c_str());
  return tally.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (!parseOptions(argc, argv, options, help)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return run(options);
}
