// e2e_reference_loop: the bare loop the end-to-end benchmark measures the service against.
//
// A Paho subscriber on the service's device topics turns every message into one line-protocol
// point with the tags the service writes (dev_id, location_id, dev_type from the site file, the
// topic; for meter readings the service and the direction), its "value", "unit" and "src"
// fields and the receive
// time, and writes batches of 1000 points to InfluxDB 1.x with libcurl, a partial batch once a
// second. No filters, no site registry or metadata cache, no aggregation, no retries: what the
// job costs at the least. The Paho callback only appends to the batch; one writer thread alone
// talks HTTP, so the intake never waits on a write.
//
//   e2e_reference_loop --broker URI --influx URL --db NAME --site FILE
//
// Creates the database, subscribes, prints "reference loop ready", and on SIGTERM or SIGINT
// writes what is left and prints "reference loop: <n> received, <n> written, <n> not written".
#include <curl/curl.h>
#include <fmt/format.h>
#include <getopt.h>
#include <mqtt/async_client.h>
#include <signal.h>
#include <simdjson.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>

#include "brixlib/compressor.hpp"

namespace {

using namespace std::chrono_literals;

// The topics the benchmark's collection process subscribes to.
constexpr const char* kTopics[] = {"pt:j1/mt:evt/rt:dev/#", "pt:j1c1/mt:evt/rt:dev/#",
                                   "pt:j1/mt:cmd/rt:dev/+/+/sv:thermostat/+",
                                   "pt:j1c1/mt:cmd/rt:dev/+/+/sv:thermostat/+"};
constexpr std::size_t kBatchPoints = 1000;
constexpr auto kFlushPeriod = 1s;

struct Options {
  std::string broker;
  std::string influx;
  std::string db;
  std::string site;
};

// ",dev_id=1,dev_type=meter.main_elec,location_id=1" by service address ("/rt:dev/.../ad:2_0").
using DeviceTags = std::unordered_map<std::string, std::string>;

DeviceTags loadDeviceTags(const std::string& siteFile) {
  std::ifstream in(siteFile);
  const auto site = nlohmann::json::parse(in);
  DeviceTags tags;
  for (const auto& device : site.at("device")) {
    const auto& type = device.at("type");
    std::string typeText = type.value("type", "");
    if (type.contains("subtype") && type.at("subtype").is_string()) {
      typeText += "." + type.at("subtype").get<std::string>();
    }
    const std::string text =
        fmt::format(",dev_id={},dev_type={},location_id={}", device.at("id").get<long>(), typeText,
                    device.value("room", 0L));
    for (const auto& [name, service] : device.at("services").items()) {
      tags[service.at("addr").get<std::string>()] = text;
    }
  }
  return tags;
}

// Appends `text` with a backslash before each of `special`.
void appendEscaped(std::string& out, std::string_view text, std::string_view special) {
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

class ReferenceLoop {
 public:
  ReferenceLoop(Options options, DeviceTags tags)
      : options_(std::move(options)), tags_(std::move(tags)) {
    curl_ = curl_easy_init();
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &ReferenceLoop::discard);
  }
  ~ReferenceLoop() { curl_easy_cleanup(curl_); }

  bool CreateDatabase() {
    char* name =
        curl_easy_escape(curl_, fmt::format("CREATE DATABASE \"{}\"", options_.db).c_str(), 0);
    const std::string body = fmt::format("q={}", name);
    curl_free(name);
    return post(options_.influx + "/query", body) / 100 == 2;
  }

  // Paho's delivery thread: one point per message, appended to the batch.
  void OnMessage(const mqtt::const_message_ptr& msg) {
    const std::string& topic = msg->get_topic();
    const std::string& payload = msg->get_payload();
    std::string line;
    if (topic.starts_with("pt:j1c1/")) {
      auto inflated = brix::DecompressBinMsg(payload);
      if (!inflated || !toLine(topic, *inflated, line)) return;
    } else if (!toLine(topic, payload, line)) {
      return;
    }
    std::lock_guard lock(mu_);
    ++received_;
    batch_ += line;
    if (++batchPoints_ >= kBatchPoints) wake_.notify_one();
  }

  // The writer thread: a full batch at once, a partial one after the flush period.
  void WriteLoop(std::stop_token stop) {
    std::string body;
    std::size_t points = 0;
    for (bool last = false; !last;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait_for(lock, stop, kFlushPeriod, [this] { return batchPoints_ >= kBatchPoints; });
        last = stop.stop_requested();
        body.swap(batch_);
        points = batchPoints_;
        batchPoints_ = 0;
      }
      if (points == 0) continue;
      const long status =
          post(fmt::format("{}/write?db={}&precision=ns", options_.influx, options_.db), body);
      (status == 204 ? written_ : notWritten_) += points;
      if (status != 204) fmt::print(stderr, "reference loop: write answered {}\n", status);
      body.clear();
    }
  }

  void PrintTotals() const {
    std::lock_guard lock(mu_);
    fmt::print("reference loop: {} received, {} written, {} not written\n", received_, written_,
               notWritten_);
  }

 private:
  static std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

  long post(const std::string& url, const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // measurement,dev_id=..,dev_type=..,location_id=..[,dir=import,service=..],topic=..
  //   value=..,unit="..",src=".." <now in ns>
  bool toLine(const std::string& topic, const std::string& json, std::string& line) {
    simdjson::padded_string padded(json);
    simdjson::ondemand::document doc;
    if (parser_.iterate(padded).get(doc) != simdjson::SUCCESS) return false;
    std::string_view service, type, src, unit;
    double value = 0;
    if (doc["type"].get_string().get(type) != simdjson::SUCCESS ||
        doc["serv"].get_string().get(service) != simdjson::SUCCESS) {
      return false;
    }
    std::string serviceText(service), typeText(type);
    simdjson::ondemand::value val;
    if (doc["val"].get(val) != simdjson::SUCCESS) return false;
    if (val.type() == simdjson::ondemand::json_type::object) {
      std::string_view temp;  // a set point: {"temp":"21.5",...}
      if (val["temp"].get_string().get(temp) != simdjson::SUCCESS) return false;
      value = std::strtod(std::string(temp).c_str(), nullptr);
      unit = "C";
    } else if (val.get_double().get(value) != simdjson::SUCCESS) {
      return false;
    }
    simdjson::ondemand::object props;
    if (unit.empty() && doc["props"].get_object().get(props) == simdjson::SUCCESS) {
      if (props["unit"].get_string().get(unit) != simdjson::SUCCESS) unit = {};
    }
    std::string unitText(unit);
    if (doc["src"].get_string().get(src) != simdjson::SUCCESS) src = {};

    appendEscaped(line, serviceText, ", ");
    line += '.';
    appendEscaped(line, typeText, ", ");
    const std::size_t at = topic.find("/rt:");
    if (at != std::string::npos) {
      if (auto device = tags_.find(topic.substr(at)); device != tags_.end()) line += device->second;
    }
    if (serviceText == "meter_elec" || serviceText == "chargepoint" ||
        serviceText == "sensor_power") {
      line += ",dir=import,service=";  // the service tags meter readings so
      appendEscaped(line, serviceText, ",= ");
    }
    line += ",topic=";
    appendEscaped(line, topic, ",= ");
    line += fmt::format(" value={},unit=\"", value);
    appendEscaped(line, unitText, "\"\\");
    line += "\",src=\"";
    appendEscaped(line, src, "\"\\");
    line += fmt::format("\" {}\n", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    return true;
  }

  const Options options_;
  const DeviceTags tags_;
  CURL* curl_;                         // the writer's (and the start-up's) only
  simdjson::ondemand::parser parser_;  // Paho's delivery thread only

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::string batch_;            // guarded by mu_
  std::size_t batchPoints_ = 0;  // guarded by mu_
  std::size_t received_ = 0;     // guarded by mu_
  std::size_t written_ = 0;      // guarded by mu_ (written by the writer thread only)
  std::size_t notWritten_ = 0;   // guarded by mu_
};

bool parseOptions(int argc, char** argv, Options& o) {
  static const option kLong[] = {{"broker", required_argument, nullptr, 'b'},
                                 {"influx", required_argument, nullptr, 'i'},
                                 {"db", required_argument, nullptr, 'd'},
                                 {"site", required_argument, nullptr, 's'},
                                 {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'b':
        o.broker = optarg;
        break;
      case 'i':
        o.influx = optarg;
        break;
      case 'd':
        o.db = optarg;
        break;
      case 's':
        o.site = optarg;
        break;
      default:
        return false;
    }
  }
  return optind == argc && !o.broker.empty() && !o.influx.empty() && !o.db.empty() &&
         !o.site.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs("usage: e2e_reference_loop --broker URI --influx URL --db NAME --site FILE\n",
               stderr);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  {
    ReferenceLoop loop(options, loadDeviceTags(options.site));
    if (!loop.CreateDatabase()) {
      fmt::print(stderr, "reference loop: cannot create database {} on {}\n", options.db,
                 options.influx);
      return 2;
    }
    std::jthread writer([&loop](std::stop_token stop) { loop.WriteLoop(stop); });
    mqtt::async_client client(options.broker, fmt::format("e2e_reference_{}", ::getpid()));
    client.set_message_callback([&loop](mqtt::const_message_ptr msg) { loop.OnMessage(msg); });
    try {
      client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
      for (const char* topic : kTopics) client.subscribe(topic, 1)->wait();
      fmt::print("reference loop ready\n");
      std::fflush(stdout);
      int received = 0;
      sigwait(&signals, &received);
      client.disconnect()->wait();
    } catch (const mqtt::exception& e) {
      fmt::print(stderr, "reference loop: {}\n", e.what());
      status = 2;
    }
    writer.request_stop();
    writer.join();
    loop.PrintTotals();
  }
  curl_global_cleanup();
  return status;
}
