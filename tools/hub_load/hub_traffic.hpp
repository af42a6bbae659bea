// The traffic of a busy hub, message by message: which devices report what, in which mix.
//
// The devices are those of tools/site_registry_simulator/sample_site.json, on the topics their
// adapters publish on, so a service that looks the topics up in that site finds them. Each
// message is a BRIX message as the hub's devices send it, encoded as plain JSON ("j1") or, for a
// share of them, gzip-compressed ("j1c1", with "pt:j1c1" in the topic).
//
// A HubTraffic is a plain value driven by one seeded generator: the same seed and mix give the
// same sequence of kinds, devices, values and encodings (creation times and UIDs aside). Not
// thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/compressor.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"

namespace skelmor::tools {

enum class ReadingKind : std::uint8_t { Power, Energy, Temperature, Humidity, SetPoint };
inline constexpr std::size_t kReadingKindCount = 5;

// "power", "energy", "temperature", "humidity", "setpoint": the names of the mix option.
std::string_view ReadingKindName(ReadingKind kind);

// One device service that reports readings of one kind.
struct HubDevice {
  ReadingKind kind;
  std::string_view msgType;         // "evt", or "cmd" for set points sent to a thermostat
  std::string_view adapter;         // rn: "zw", "zb"
  std::string_view service;         // sv and "serv"
  std::string_view serviceAddress;  // the ad after sv
  std::string_view interface;       // "type"
  std::string_view unit;            // "unit" property; for set points the map's "unit"
  double low;                       // the range of the readings (energy: the first total)
  double high;                      // (energy: the largest step between two reports)
};

// Every device the traffic uses, grouped by kind.
std::span<const HubDevice> HubDevices();

// The topic of a device's messages, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", with
// "j1c1" as payload type when compressed.
std::string DeviceTopic(const HubDevice& device, bool compressed);

// The message a device sends with a reading: a float with its "unit" property, or for a set
// point the "str_map" {"temp": <value with one decimal>, "type": "heat", "unit": "C"}.
brix::BrixMessagePtr BuildReading(const HubDevice& device, double value);

// Relative weights of the kinds, in ReadingKind order.
using KindWeights = std::array<unsigned, kReadingKindCount>;
// power 40, energy 10, temperature 25, humidity 15, setpoint 10.
inline constexpr KindWeights kDefaultWeights = {40, 10, 25, 15, 10};

// Reads "power=40,energy=10,..." over the default weights: a kind left out keeps its default
// weight. Fails on an unknown kind, a weight that is not a whole number, or all weights zero.
[[nodiscard]] brix::Result<KindWeights> ParseKindWeights(std::string_view text);

struct HubMessage {
  ReadingKind kind;
  bool compressed;  // "j1c1"
  std::string topic;
  std::string payload;
};

class HubTraffic {
 public:
  // `gzipShare`: the fraction of messages sent as "j1c1", 0 to 1.
  HubTraffic(KindWeights weights, double gzipShare, std::uint64_t seed);

  // The next message: a kind by the weights, one of its devices at random, a reading in the
  // device's range (energy: the device's running total, advanced by a random step), rounded to
  // one decimal, then encoded. Fails only when encoding or compressing fails.
  [[nodiscard]] brix::Result<HubMessage> Next();

 private:
  std::mt19937_64 random_;
  std::discrete_distribution<std::size_t> kindChoice_;
  std::bernoulli_distribution gzipChoice_;
  std::vector<double> energyTotals_;  // by index in HubDevices(); running totals of energy meters
  brix::MsgCompressor compressor_;
};

}  // namespace skelmor::tools
