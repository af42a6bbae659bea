/*
 * Produces a repeatable stream of simulated hub messages from a fixed device table.
 * ParseKindWeights turns the mix option into weights, and HubTraffic draws from them: Next picks a
 * kind, then a device of that kind, then a value, then the encoding, and hands these to
 * BuildReading and DeviceTopic. The draws share one generator, so adding, removing or reordering a
 * draw changes the sequence that a given seed yields. Only the energy totals and the generator's
 * progress carry over from one message to the next.
 */
#include "hub_traffic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "brixlib/address.hpp"

namespace skelmor::tools {
namespace {

// Must stay in the order of ReadingKind: the position of a name is used both as the enum value and
// as the index into KindWeights.
constexpr std::array<std::string_view, kReadingKindCount> kKindNames = {
    "power", "energy", "temperature", "humidity", "setpoint"};

// The sample site's device services and what they report. Ranges are what such a device shows
// in a house: a main meter's load, a 11 kW charger, a washing machine, room air.
constexpr std::array<HubDevice, 12> kDevices = {{
    {ReadingKind::Power, "evt", "zw", "meter_elec", "2_0", "evt.meter.report", "W", 150, 9000},
    {ReadingKind::Power, "evt", "zw", "meter_elec", "3_0", "evt.meter.report", "W", 0, 11000},
    {ReadingKind::Power, "evt", "zw", "chargepoint", "3_0", "evt.meter.report", "kW", 0, 11},
    {ReadingKind::Power, "evt", "zb", "sensor_power", "4_1", "evt.sensor.report", "W", 0, 2200},
    {ReadingKind::Energy, "evt", "zw", "meter_elec", "2_0", "evt.meter.report", "kWh", 18234.2,
     0.05},
    {ReadingKind::Energy, "evt", "zw", "meter_elec", "3_0", "evt.meter.report", "kWh", 5120, 0.2},
    {ReadingKind::Temperature, "evt", "zb", "sensor_temp", "5_1", "evt.sensor.report", "C", 18, 24},
    {ReadingKind::Temperature, "evt", "zb", "sensor_temp", "6_1", "evt.sensor.report", "C", 15, 21},
    {ReadingKind::Temperature, "evt", "zw", "sensor_temp", "7_0", "evt.sensor.report", "C", 18, 25},
    {ReadingKind::Humidity, "evt", "zb", "sensor_humid", "5_1", "evt.sensor.report", "%", 35, 60},
    {ReadingKind::Humidity, "evt", "zb", "sensor_humid", "6_1", "evt.sensor.report", "%", 40, 70},
    {ReadingKind::SetPoint, "cmd", "zw", "thermostat", "7_0", "cmd.setpoint.set", "C", 16, 23.5},
}};

// Rounds by way of whole tenths: 21.46 becomes 214.6, then 215, then 21.5.
double oneDecimal(double value) { return std::round(value * 10) / 10; }

// Indexes of the devices of each kind.
const std::array<std::vector<std::size_t>, kReadingKindCount>& devicesByKind() {
  // Built once, on the first call, from the device table. Power maps to indexes 0 to 3, Energy to
  // 4 and 5, and SetPoint to 11 alone.
  static const auto byKind = [] {
    std::array<std::vector<std::size_t>, kReadingKindCount> result;
    for (std::size_t i = 0; i < kDevices.size(); ++i) {
      result[static_cast<std::size_t>(kDevices[i].kind)].push_back(i);
    }
    return result;
  }();
  return byKind;
}

}  // namespace

std::string_view ReadingKindName(ReadingKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::span<const HubDevice> HubDevices() { return kDevices; }

// The topic does not identify the kind of reading. The meter_elec service at 2_0 sends power and
// energy on the same topic with the same interface, and only the unit, W or kWh, tells them apart.
std::string DeviceTopic(const HubDevice& device, bool compressed) {
  brix::Address address{.PayloadType = compressed ? "j1c1" : "j1",
                        .MsgType = std::string(device.msgType),
                        .ResourceType = "dev",
                        .ResourceName = std::string(device.adapter),
                        .ResourceAddress = "1",
                        .ServiceName = std::string(device.service),
                        .ServiceAddress = std::string(device.serviceAddress)};
  return address.Serialize();
}

brix::BrixMessagePtr BuildReading(const HubDevice& device, double value) {
  std::string interface(device.interface);
  std::string service(device.service);
  brix::BrixMessagePtr msg;
  if (device.kind == ReadingKind::SetPoint) {
    msg = brix::NewStrMapMessage(std::move(interface), std::move(service),
                                 {{"temp", fmt::format("{:.1f}", value)},
                                  {"type", "heat"},
                                  {"unit", std::string(device.unit)}},
                                 std::nullopt, std::nullopt, nullptr);
  } else {
    msg = brix::NewMessage(std::move(interface), std::move(service), "float", value,
                           brix::Props{{"unit", std::string(device.unit)}}, std::nullopt, nullptr);
  }
  msg->Source = "hub_load";
  return msg;
}

// Later items overwrite earlier ones: "power=1,power=3,energy=0" gives 3, 0, 25, 15, 10. Empty
// text returns the defaults, but a trailing comma fails, because it leaves an empty last item
// without "=".
brix::Result<KindWeights> ParseKindWeights(std::string_view text) {
  KindWeights weights = kDefaultWeights;
  for (bool more = !text.empty(); more;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) text.remove_prefix(comma + 1);
    const std::size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    const auto* kind = std::find(kKindNames.begin(), kKindNames.end(), name);
    if (equals == std::string_view::npos || kind == kKindNames.end()) {
      return brix::Fail(
          brix::ErrorKind::InvalidInput,
          "unknown kind in mix: \"{}\" (power, energy, temperature, humidity, setpoint)", item);
    }
    const std::string_view number = item.substr(equals + 1);
    unsigned weight = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), weight);
    // Parsing must consume the whole text: "10x" stops before the "x" and is refused. So are "-1",
    // which an unsigned target does not accept, and a number too large for unsigned.
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) {
      return brix::Fail(brix::ErrorKind::InvalidInput, "weight of {} is not a whole number: \"{}\"",
                        name, number);
    }
    weights[static_cast<std::size_t>(kind - kKindNames.begin())] = weight;
  }
  if (std::accumulate(weights.begin(), weights.end(), 0U) == 0) {
    return brix::Fail(brix::ErrorKind::InvalidInput, "every weight of the mix is zero");
  }
  return weights;
}

// At least one weight must be above zero, as std::discrete_distribution needs a positive sum. A
// share outside 0 to 1 is clamped, so 1.5 compresses every message.
HubTraffic::HubTraffic(KindWeights weights, double gzipShare, std::uint64_t seed)
    : random_(seed),
      kindChoice_(weights.begin(), weights.end()),
      gzipChoice_(std::clamp(gzipShare, 0.0, 1.0)),
      energyTotals_(kDevices.size()) {
  for (std::size_t i = 0; i < kDevices.size(); ++i) energyTotals_[i] = kDevices[i].low;
}

brix::Result<HubMessage> HubTraffic::Next() {
  const std::size_t kind = kindChoice_(random_);
  const auto& candidates = devicesByKind()[kind];
  // Each kind that can be drawn needs a device in the table; with an empty list, size() - 1 would
  // wrap around to a huge upper bound.
  const std::size_t index =
      candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(random_)];
  const HubDevice& device = kDevices[index];
  double value = 0;
  if (device.kind == ReadingKind::Energy) {
    // The stored total stays unrounded. The first meter moves by less than 0.05 per report, so
    // rounding the total itself would turn 18234.2 + 0.04 back into 18234.2 and the meter would
    // never advance.
    energyTotals_[index] += std::uniform_real_distribution<double>(0, device.high)(random_);
    value = energyTotals_[index];
  } else {
    value = std::uniform_real_distribution<double>(device.low, device.high)(random_);
  }
  // One draw decides both the topic's payload type and the encoding of the payload, so the two
  // cannot disagree.
  const bool compressed = gzipChoice_(random_);
  brix::BrixMessagePtr msg = BuildReading(device, oneDecimal(value));

  HubMessage out{
      .kind = device.kind, .compressed = compressed, .topic = DeviceTopic(device, compressed)};
  auto payload = compressed ? compressor_.CompressBrixMsg(*msg) : msg->SerializeToJson();
  // A failure does not rewind anything: the draws are spent and an energy total keeps its step, so
  // the next call goes on with a new message.
  if (!payload) return brix::Fail(payload.error());
  out.payload = std::move(*payload);
  return out;
}

}  // namespace skelmor::tools
