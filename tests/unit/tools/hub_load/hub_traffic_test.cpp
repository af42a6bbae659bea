/*
 * Checks generated hub traffic from the messages down to the device table behind them.
 * HubTraffic::Next yields a message, decode undoes its optional gzip, and deviceOf leads back to
 * the table entry whose interface, unit and range the content must match. Other tests count kinds
 * over many messages, compare seeded sequences, parse weight overrides and look the devices up in
 * the sample site's JSON. Fixed seeds make the runs repeatable.
 */
#include "hub_traffic.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "brixlib/address.hpp"
#include "brixlib/compressor.hpp"

namespace skelmor::tools {
namespace {

// The device a message came from, found by its kind and the service part of its topic.
const HubDevice* deviceOf(ReadingKind kind, const brix::Address& address) {
  // The topic names a service but not the kind of reading, so the kind is compared as well. The
  // result points into what HubDevices() hands out, which therefore has to outlive this call.
  for (const HubDevice& device : HubDevices()) {
    if (device.kind == kind && device.service == address.ServiceName &&
        device.serviceAddress == address.ServiceAddress && device.msgType == address.MsgType) {
      return &device;
    }
  }
  return nullptr;
}

// Follows the message's own flag. The first test ties that flag to the topic, where j1c1 must mean
// compressed and j1 plain.
brix::Result<brix::BrixMessagePtr> decode(const HubMessage& msg) {
  return msg.compressed ? brix::DecompressBrixMsg(msg.payload)
                        : brix::NewMessageFromBytes(msg.payload);
}

// Every message reads back through the service's own decoder as the reading its device sends:
// topic, interface, value type, unit and a value in the device's range with one decimal.
TEST(HubTrafficTest, MessagesDecodeAsTheirDevicesReadings) {
  // A gzip share of 0.3 sends roughly 900 of the 3000 messages through the decompressing path and
  // the rest through the plain one.
  HubTraffic traffic(kDefaultWeights, 0.3, 7);
  // Keyed by the topic from "/mt:" on. That cuts off the payload type, so plain and gzip messages
  // of one meter are held against the same total. A meter's first reading is compared with the 0
  // that operator[] inserts.
  std::map<std::string, double> lastEnergy;
  for (int i = 0; i < 3000; ++i) {
    auto msg = traffic.Next();
    ASSERT_TRUE(msg) << msg.error().Text();
    SCOPED_TRACE(msg->topic);
    auto address = brix::NewAddressFromString(msg->topic);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->PayloadType, msg->compressed ? "j1c1" : "j1");
    EXPECT_EQ(address->ResourceType, "dev");
    const HubDevice* device = deviceOf(msg->kind, *address);
    // Has to be an ASSERT, as the pointer is dereferenced in the checks that follow.
    ASSERT_NE(device, nullptr);

    auto decoded = decode(*msg);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    const brix::BrixMessage& m = **decoded;
    EXPECT_EQ(m.Interface, device->interface);
    EXPECT_EQ(m.Service, device->service);
    EXPECT_EQ(m.Version, "1");
    EXPECT_EQ(m.UID.size(), 36U);
    EXPECT_NE(brix::ParseTime(m.CreationTime), brix::kZeroTime);

    double value = 0;
    // A set point carries its number as text in a string map, next to its type and unit. The other
    // kinds send a float and keep the unit in the properties. Both branches leave the number in
    // `value` for the shared checks.
    if (msg->kind == ReadingKind::SetPoint) {
      ASSERT_EQ(m.ValueType, "str_map");
      auto map = m.GetStrMapValue();
      ASSERT_TRUE(map);
      EXPECT_EQ(map->at("type"), "heat");
      EXPECT_EQ(map->at("unit"), device->unit);
      const std::string& temp = map->at("temp");
      // Counts the point and what follows it: "21.5" gives 4 - 2 = 2. For "21" find returns npos,
      // and the unsigned subtraction wraps to 3, so that fails too.
      ASSERT_EQ(temp.size() - temp.find('.'), 2U) << temp;  // one decimal, as thermostats send
      value = std::stod(temp);
    } else {
      ASSERT_EQ(m.ValueType, "float");
      ASSERT_TRUE(m.Properties);
      EXPECT_EQ(m.Properties->at("unit"), device->unit);
      auto reading = m.GetFloatValue();
      ASSERT_TRUE(reading) << reading.error().Text();
      value = *reading;
    }
    EXPECT_DOUBLE_EQ(value, std::round(value * 10) / 10);
    if (msg->kind == ReadingKind::Energy) {
      // A running total: it never goes back.
      EXPECT_GE(value, lastEnergy[msg->topic.substr(msg->topic.find("/mt:"))]);
      lastEnergy[msg->topic.substr(msg->topic.find("/mt:"))] = value;
      // The lower bound is rounded like the reading itself: a low of 1000.04 may be sent as
      // 1000.0, which is below it. No upper bound is checked, since a total keeps growing.
      EXPECT_GE(value, std::round(device->low * 10) / 10);
    } else {
      EXPECT_GE(value, device->low);
      EXPECT_LE(value, device->high);
    }
  }
}

// The shares of the kinds and of gzip follow the weights; a seed repeats its sequence.
TEST(HubTrafficTest, MixFollowsWeightsAndSeed) {
  // Weights stand in the order power, energy, temperature, humidity, setpoint. The same index is
  // used for ReadingKind and the counters below, so reordering one means reordering the others.
  const struct {
    const char* name;
    KindWeights weights;
    double gzipShare;
  } kCases[] = {
      {"default", kDefaultWeights, 0.1},
      {"temperature only, all gzip", {0, 0, 1, 0, 0}, 1.0},
      {"meters half and half, no gzip", {1, 1, 0, 0, 0}, 0.0},
  };
  // Large enough for the tolerance of 0.015: the standard deviation of a share is at most
  // sqrt(0.25 / 20000), about 0.0035, so the tolerance is more than four of them.
  constexpr int kMessages = 20000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HubTraffic traffic(c.weights, c.gzipShare, 42);
    std::array<int, kReadingKindCount> kinds{};
    int compressed = 0;
    for (int i = 0; i < kMessages; ++i) {
      auto msg = traffic.Next();
      ASSERT_TRUE(msg);
      ++kinds[static_cast<std::size_t>(msg->kind)];
      compressed += msg->compressed ? 1 : 0;
    }
    // Weights are relative and need not add up to 1 or 100: {1, 1, 0, 0, 0} has the total 2 and
    // expects a share of 0.5 for each meter kind.
    const double total = std::accumulate(c.weights.begin(), c.weights.end(), 0.0);
    for (std::size_t k = 0; k < kReadingKindCount; ++k) {
      EXPECT_NEAR(kinds[k] / double(kMessages), c.weights[k] / total, 0.015)
          << ReadingKindName(static_cast<ReadingKind>(k));
    }
    EXPECT_NEAR(compressed / double(kMessages), c.gzipShare, 0.015);
  }

  // Compares topics and decoded values, not raw payloads, so the message's UID and creation time
  // do not take part in the comparison.
  auto sequence = [](std::uint64_t seed) {
    HubTraffic traffic(kDefaultWeights, 0.5, seed);
    std::vector<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      auto msg = traffic.Next();
      auto decoded = decode(*msg);
      seen.push_back(msg->topic + " " + brix::ValueText((*decoded)->Value));
    }
    return seen;
  };
  EXPECT_EQ(sequence(3), sequence(3));
  EXPECT_NE(sequence(3), sequence(4));
}

TEST(HubTrafficTest, ParseKindWeights) {
  // A null `error` marks a text that is accepted. Kinds that are not named keep their default
  // weight, and the order of the entries is free. Empty text means the defaults, but the empty
  // entry after a trailing comma is an unknown kind.
  const struct {
    const char* text;
    KindWeights want;
    const char* error;
  } kCases[] = {
      {"", kDefaultWeights, nullptr},
      {"power=1", {1, 10, 25, 15, 10}, nullptr},
      {"setpoint=0,humidity=7,power=3", {3, 10, 25, 7, 0}, nullptr},
      {"power=0,energy=0,temperature=0,humidity=0,setpoint=0",
       {},
       "every weight of the mix is zero"},
      {"wind=3",
       {},
       "unknown kind in mix: \"wind=3\" (power, energy, temperature, humidity, setpoint)"},
      {"power",
       {},
       "unknown kind in mix: \"power\" (power, energy, temperature, humidity, setpoint)"},
      {"power=x", {}, "weight of power is not a whole number: \"x\""},
      {"power=-1", {}, "weight of power is not a whole number: \"-1\""},
      {"power=", {}, "weight of power is not a whole number: \"\""},
      {"power=2,",
       {},
       "unknown kind in mix: \"\" (power, energy, temperature, humidity, setpoint)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto weights = ParseKindWeights(c.text);
    if (c.error) {
      ASSERT_FALSE(weights);
      EXPECT_EQ(weights.error().Text(), c.error);
      EXPECT_EQ(weights.error().Kind(), brix::ErrorKind::InvalidInput);
    } else {
      ASSERT_TRUE(weights) << weights.error().Text();
      EXPECT_EQ(*weights, c.want);
    }
  }
}

// Every device is a service of the sample site that offers its interface, so the service's
// metadata lookup finds it; every kind has devices.
TEST(HubTrafficTest, DevicesAreServicesOfTheSampleSite) {
  // The build has to define SAMPLE_SITE_FILE as the path of the site file. If it cannot be opened,
  // the parser finds no input and throws, which fails the test.
  std::ifstream in(SAMPLE_SITE_FILE);
  const auto site = nlohmann::json::parse(in);
  std::map<std::string, std::set<std::string>> interfaces;  // service address -> "intf"
  for (const auto& device : site.at("device")) {
    for (const auto& [name, service] : device.at("services").items()) {
      interfaces[service.at("addr").get<std::string>()] =
          service.at("intf").get<std::set<std::string>>();
    }
  }
  std::set<ReadingKind> kinds;
  for (const HubDevice& device : HubDevices()) {
    const std::string topic = DeviceTopic(device, false);
    SCOPED_TRACE(topic);
    kinds.insert(device.kind);
    // The site file's addresses begin at "/rt:", so the payload and message types are cut off:
    // "pt:j1/mt:evt/rt:dev/rn:zw/ad:1" would leave "/rt:dev/rn:zw/ad:1".
    const std::string address = topic.substr(topic.find("/rt:"));
    // Checked before the lookup below, because operator[] would insert an empty set for an unknown
    // address and blur the reason for the failure.
    ASSERT_TRUE(interfaces.contains(address));
    EXPECT_TRUE(interfaces[address].contains(std::string(device.interface)));
  }
  // The set holds each kind once, so its size reaches the count only if no kind is without a
  // device.
  EXPECT_EQ(kinds.size(), kReadingKindCount);
}

}  // namespace
}  // namespace skelmor::tools
