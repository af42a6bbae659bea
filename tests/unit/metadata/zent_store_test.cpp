// Lookups of the store over a registry client whose cache the test fills. The transport is
// never started, so the store's start fails and leaves an empty cache, as with a registry that
// does not answer.
#include "metadata/zent_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/log_capture.hpp"

namespace skelmor::metadata {
namespace {

using namespace std::chrono_literals;
using brix::sitebrix::Device;
using brix::sitebrix::Service;
using brix::sitebrix::Site;

// Builds a registry device with a single service at the given address. The model follows from the
// ID, so device 17 has "model-17" and a record can be traced back to its device.
Device device(std::int64_t id, std::string addr, std::optional<std::int64_t> room,
              std::string typeJson) {
  Device d{.Service = {{"sv", Service{.Addr = std::move(addr)}}},
           .ID = id,
           .Model = "model-" + std::to_string(id),
           .Room = room};
  // EXPECT is used because gtest's ASSERT returns without a value, which a function returning a
  // Device cannot do.
  EXPECT_TRUE(brix::DecodeJson(typeJson, d.Type).has_value());
  return d;
}

// Each test gets its own store over a transport that never connects. Lookups therefore see only
// what the test puts in the cache.
class ZentStoreTest : public ::testing::Test {
 protected:
  ZentStoreTest() {
    auto t = brix::NewMqttTransport("tcp://127.0.0.1:1", "zent-unit", "", "", true, 1, 1, nullptr);
    EXPECT_TRUE(t.has_value());
    // The start is expected to fail in these tests, so the short timeout and pause keep that
    // failure quick.
    store_ = NewZentMetadataStore(std::shared_ptr<brix::MqttTransport>(std::move(*t)),
                                  {.requestTimeout = 20ms, .reloadPauseUnit = 1ms});
  }
  ~ZentStoreTest() override { EXPECT_TRUE(store_->Stop().has_value()); }

  // Brings the store to a state where lookups work: the start fails, then the given site takes the
  // place of the empty cache. The start has to come first, since until it has run a lookup answers
  // "zApi is not initialized".
  void startWith(Site site) {
    EXPECT_FALSE(store_->Start().has_value());
    store_->ApiClientForTest()->SetCacheForTest(std::move(site));
  }

  // Turns either outcome into text so that one comparison covers both. A lookup that unexpectedly
  // succeeds shows up as "found".
  std::string lookupError(std::string_view topic) {
    auto r = store_->GetMetadataByAddress(topic);
    return r.has_value() ? "found" : r.error().Text();
  }

  std::unique_ptr<ZentMetadataStore> store_;
};

TEST_F(ZentStoreTest, FailsBeforeStartAndOnAnEmptyCache) {
  EXPECT_EQ(lookupError("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0"),
            "zApi is not initialized");
  // The topic is checked for being a device topic before the store checks whether it was started,
  // so this answer differs from the one above even though neither lookup follows a start.
  EXPECT_EQ(lookupError("pt:j1/mt:evt/rt:app/rn:zentrix/ad:1"), "not device");
  EXPECT_FALSE(store_->Start().has_value());
  EXPECT_EQ(lookupError("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0"), "empty_cache");
}

// Devices 17 and 19 share an address, and the earlier one in the list wins, so the lookup gives
// room 3 and not 4. A device without a room and one in room 0 both give location 0, so a record
// cannot tell them apart.
TEST_F(ZentStoreTest, LooksUpTheDeviceOfATopic) {
  startWith(Site{.Devices = {
                     device(17, "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", 3,
                            R"({"type":"meter","subtype":"main_elec"})"),
                     device(18, "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:5_0", std::nullopt,
                            R"({"type":"chargepoint"})"),
                     device(19, "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", 4, R"({"type":"x"})"),
                     device(20, "/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:7", 0, R"({"type":null})"),
                 }});
  const struct {
    const char* topic;
    ServiceMetaRec want;
  } kCases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
       {"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", 17, 3, "meter.main_elec", "model-17"}},
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:5_0",
       {"/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:5_0", 18, 0, "chargepoint", "model-18"}},
      {"pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:7",
       {"/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:7", 20, 0, "none", "model-20"}},
      // A compressed reading belongs to the same device as a plain one.
      {"pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
       {"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", 17, 3, "meter.main_elec", "model-17"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    auto rec = store_->GetMetadataByAddress(c.topic);
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    EXPECT_EQ(*rec, c.want);
  }
  // An unknown service address is "not found". The next topic differs from a known one in its rt
  // segment, and is refused as "not device" instead.
  EXPECT_EQ(lookupError("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:9_0"), "not found");
  EXPECT_EQ(lookupError("pt:j1/mt:evt/rt:app/rn:zw/ad:1/sv:meter_elec/ad:2_0"), "not device");
}

// The key is what remains once a known pair of payload and message segments is cut off, with its
// leading slash kept to match the registry's addresses. With any of the other pairs listed here
// the topic stays whole, so it cannot equal an address that starts with "/rt:".
TEST(LookupKeyTest, PlainAndCompressedTopicsOfAServiceShareTheRegistrysAddress) {
  const struct {
    const char* topic;
    const char* key;
  } kCases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
       "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0"},
      {"pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
       "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0"},
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:5_0",
       "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:5_0"},
      {"pt:j1c1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:5_0",
       "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:5_0"},
      // Other payload and message types keep their segments.
      {"pt:j2/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
       "pt:j2/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0"},
      {"pt:j1c1/mt:rsp/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
       "pt:j1c1/mt:rsp/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(LookupKey(c.topic), c.key);
  }
}

// A bad type does not fail the lookup. The caller still gets the ID, room and model with an empty
// DeviceType, and the reason goes to the log. The two spaces after the room number in the warning
// are where that empty type is printed.
TEST_F(ZentStoreTest, TypeThatCannotBeComposedGivesARecordAndAWarning) {
  startWith(
      Site{.Devices = {device(21, "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0", 2, R"({"type":""})"),
                       device(22, "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:4_0", 2,
                              R"({"subtype":"main_elec"})")}});
  // Capturing begins after the failed start, so log lines from the start cannot mix with those of
  // the lookups.
  skelmor::testing::LogCapture logs;
  const struct {
    const char* topic;
    std::string warning;
  } kCases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0",
       "warning Get type for devID=21 meta={/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0 21 2  "
       "model-21} err: empty device type"},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:4_0",
       "warning Get type for devID=22 meta={/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:4_0 22 2  "
       "model-22} err: unknown type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    // Cleared for each topic, so the count of one below belongs to this lookup alone.
    logs.Clear();
    auto rec = store_->GetMetadataByAddress(c.topic);
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    EXPECT_EQ(rec->DeviceType, "");
    EXPECT_EQ(rec->LocationID, 2);
    EXPECT_EQ(logs.Count(c.warning), 1u) << ::testing::PrintToString(logs.Lines());
  }
}

}  // namespace
}  // namespace skelmor::metadata
