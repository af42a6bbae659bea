// The metadata store against a real broker, with the site registry simulator or an in-test
// registry as the hub core service.
#include "metadata/zent_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "registry_fixture.hpp"
#include "support/child_process.hpp"

#ifndef SITE_REGISTRY_SIMULATOR
// Used when the build gives no simulator path: the file still compiles, and startSimulator reports
// the gap as a failed expectation.
#define SITE_REGISTRY_SIMULATOR ""
#endif

namespace skelmor::metadata {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using skelmor::testing::ChildProcess;
using skelmor::testing::DeviceJson;
using skelmor::testing::Eventually;
using skelmor::testing::FakeRegistry;
using skelmor::testing::PublishObject;
using skelmor::testing::StartedTransport;
using Clock = std::chrono::steady_clock;

// Under ThreadSanitizer the simulator reports what it cannot see inside the MQTT client libraries
// (suppressed in this process); its exit status should tell how it stopped, not that. Set before
// main, while there is one thread; other builds ignore the variable.
[[maybe_unused]] const bool kChildTsanOptions = ::setenv("TSAN_OPTIONS", "exitcode=0", 0) == 0;

// Lookups take a full topic; the record found for it carries the part from "/rt:" on as its
// address.
constexpr const char* kMainMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

// Gives each test its own broker and one transport, on which newStore builds the store. Fake
// registries and simulators are locals of the test body, so they are gone before TearDown stops
// the store.
class ZentStoreTest : public ::testing::Test {
 protected:
  // The broker comes first because StartedTransport connects to it at once.
  void SetUp() override {
    broker_.Start();
    transport_ = StartedTransport(broker_, "zent_mstore_test");
  }
  // Takes things down in reverse: the store is stopped and destroyed while its transport still
  // runs, then the transport stops. A test that made no store leaves store_ null.
  void TearDown() override {
    if (store_) {
      // Stop has to succeed after a failed Start too, as in the empty cache test.
      EXPECT_TRUE(store_->Stop().has_value());
    }
    store_.reset();
    transport_->Stop();
  }

  // Creates the store without starting it, so a test can set up its registry first and check what
  // Start returns. The reference is valid until TearDown or the next call, which would replace the
  // store without stopping it.
  ZentMetadataStore& newStore(brix::sitebrix::ApiClientOptions options) {
    store_ = NewZentMetadataStore(transport_, options);
    return *store_;
  }

  // Returns only once the log says the simulator is ready, so a Start that follows finds someone
  // to answer its request. `extra` goes after the fixed arguments.
  ChildProcess startSimulator(std::vector<std::string> extra = {}) {
    // EXPECT rather than ASSERT: gtest's fatal assertions work only in functions that return void.
    EXPECT_STRNE(SITE_REGISTRY_SIMULATOR, "") << "the tools folder is not part of the build";
    std::vector<std::string> argv = {SITE_REGISTRY_SIMULATOR, "--broker", broker_.Uri(), "--site",
                                     SAMPLE_SITE_FILE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess simulator(argv, dir_.Path() / "simulator.log");
    EXPECT_TRUE(Eventually(
        [&] { return simulator.ReadLog().find("simulator ready") != std::string::npos; }))
        << simulator.ReadLog();
    return simulator;
  }

  // True once the event topic is among the transport's subscriptions. Tests poll it after Start,
  // because a notification published before the subscription exists would not be delivered.
  bool routerSubscribed() {
    return transport_->SubscriptionsForTest().contains(
        std::string(brix::sitebrix::kZentrixEventTopic));
  }

  // Folds a lookup into one string so that tests can compare it directly: "found", or the error
  // text, which is "empty_cache" before a site has loaded and "not found" for an address the
  // loaded site lacks.
  std::string lookupError(std::string_view topic) {
    auto r = store_->GetMetadataByAddress(topic);
    return r.has_value() ? "found" : r.error().Text();
  }

  skelmor::testing::TempDir dir_;
  skelmor::testing::MosquittoBroker broker_;
  std::shared_ptr<brix::MqttTransport> transport_;
  std::unique_ptr<ZentMetadataStore> store_;
};

// Start fails against a silent registry, yet the store goes on reloading in the background.
// Lookups must answer at once all that time, and succeed without a second Start when a simulator
// appears.
TEST_F(ZentStoreTest, LookupsOnAnEmptyCacheNeverWaitForTheRegistry) {
  FakeRegistry silent(broker_);  // sees the requests, answers none
  // Well above the 20 ms allowed per lookup, so a lookup that waited for a request to time out
  // would fail the test.
  const auto kRequestTimeout = 100ms;
  ZentMetadataStore& store = newStore({.requestTimeout = kRequestTimeout, .reloadPauseUnit = 50ms});
  ASSERT_FALSE(store.Start().has_value());
  // Drops what Start itself sent; the count and the gaps below concern only the requests that
  // follow.
  silent.ClearRequests();

  for (int i = 0; i < 200; ++i) {
    auto started = Clock::now();
    auto r = store.GetMetadataByAddress(kMainMeterTopic);
    auto took = Clock::now() - started;
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().Text(), "empty_cache");
    ASSERT_LT(took, 20ms) << "lookup " << i;
  }
  // Lookups go on while reloads come and go in the background.
  for (auto until = Clock::now() + 1s; Clock::now() < until;) {
    ASSERT_EQ(lookupError(kMainMeterTopic), "empty_cache");
    std::this_thread::sleep_for(2ms);
  }
  auto requests = silent.Requests();
  // Two requests are the least that give one gap to measure.
  ASSERT_GE(requests.size(), 2u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // Each request waits out its time-out before the next one is sent.
    EXPECT_GE(requests[i].at - requests[i - 1].at, kRequestTimeout) << "request " << i;
  }

  // The silent registry is still subscribed, but it never replies, so the simulator's answer is
  // the only one.
  ChildProcess simulator = startSimulator();
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = store.GetMetadataByAddress(kMainMeterTopic);
        return r && r->DeviceType == "meter.main_elec";
      },
      10s));
  EXPECT_EQ(simulator.Stop(), 0);
}

// Checks the sample site as loaded, then the same store after one delete and one edit arrive as
// notifications.
TEST_F(ZentStoreTest, SampleSiteAndItsChangesThroughTheSimulator) {
  // The edit moves device 4 from room 3 to room 2, while the command line deletes device 5. The
  // delay leaves time to check the unchanged site first.
  const auto notifyFile = dir_.Path() / "notify.json";
  skelmor::testing::WriteFile(
      notifyFile,
      R"([{"cmd":"edit","component":"device","id":4,"param":{"id":4,"model":"zb - Norhaven - Climate Sensor",)"
      R"("room":2,"services":{"sensor_temp":{"addr":"/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:5_1"}},)"
      R"("type":{"type":"sensor","subtype":"temperature"}}}])");
  ChildProcess simulator =
      startSimulator({"--notify", R"({"cmd":"delete","component":"device","id":5})",
                      "--notify-file", notifyFile.string(), "--notify-delay", "1500"});
  ZentMetadataStore& store = newStore({.requestTimeout = 2s, .reloadPauseUnit = 10ms});
  ASSERT_TRUE(store.Start().has_value());
  ASSERT_TRUE(Eventually([&] { return routerSubscribed(); }));

  // Each record is address, device ID, room, type and model. Device 2 is listed under two
  // addresses and has type "chargepoint.car_charger" even for its meter_elec service: the type
  // comes from the device. The last topic is a command, so the message type plays no part in the
  // lookup.
  const struct {
    const char* topic;
    ServiceMetaRec want;
  } kCases[] = {
      {kMainMeterTopic,
       {"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", 1, 1, "meter.main_elec",
        "zw - Norhaven - Main Meter 3P"}},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:chargepoint/ad:3_0",
       {"/rt:dev/rn:zw/ad:1/sv:chargepoint/ad:3_0", 2, 2, "chargepoint.car_charger",
        "zw - Norhaven - Wallbox 22"}},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0",
       {"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0", 2, 2, "chargepoint.car_charger",
        "zw - Norhaven - Wallbox 22"}},
      {"pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_power/ad:4_1",
       {"/rt:dev/rn:zb/ad:1/sv:sensor_power/ad:4_1", 3, 1, "appliance.washing_machine",
        "zb - Norhaven - Smart Plug"}},
      {"pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:5_1",
       {"/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:5_1", 4, 3, "sensor.temperature",
        "zb - Norhaven - Climate Sensor"}},
      {"pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:6_1",
       {"/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:6_1", 5, 4, "sensor.temperature",
        "zb - Norhaven - Climate Sensor"}},
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:thermostat/ad:7_0",
       {"/rt:dev/rn:zw/ad:1/sv:thermostat/ad:7_0", 6, 3, "heating.thermostat",
        "zw - Norhaven - Radiator Thermostat"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    auto rec = store.GetMetadataByAddress(c.topic);
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    EXPECT_EQ(*rec, c.want);
  }

  // The notifications from the command line and the file arrive after the delay.
  EXPECT_TRUE(Eventually([&] {
    auto moved = store.GetMetadataByAddress("pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:5_1");
    return moved && moved->LocationID == 2;
  }));
  // Checked once, without polling: the delete has to be applied by the time the edit shows.
  EXPECT_EQ(lookupError("pt:j1/mt:evt/rt:dev/rn:zb/ad:1/sv:sensor_temp/ad:6_1"), "not found");
  // The simulator's own model took them too.
  auto fetched = store.ApiClientForTest()->GetSite(false);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
  EXPECT_EQ(fetched->FindIndex("device", 5), -1);
  // If the device were absent, the index -1 would become a huge size_t and at() would throw
  // instead of reading outside the list.
  EXPECT_EQ(fetched->Devices.at(static_cast<std::size_t>(fetched->FindIndex("device", 4))).Room, 2);

  simulator.Signal(SIGTERM);
  EXPECT_EQ(simulator.WaitExit(10s), 0);
  EXPECT_THAT(simulator.ReadLog(), ::testing::HasSubstr("simulator stopping on signal"));
}

// Four readers look up two addresses while a second client publishes edits, adds and deletes. Each
// record read must be whole, and device 2, which no notification touches, must be found every
// time.
TEST_F(ZentStoreTest, LookupsStayConsistentWhileNotificationsChangeTheCache) {
  const std::string kAddrA = "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:1_0";
  const std::string kAddrB = "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
  // The answer captures the address strings by reference, so they are declared before the registry
  // and outlive it.
  FakeRegistry registry(broker_, [&](const brix::BrixMessage&) {
    return FakeRegistry::SiteReply(
        {{"device", {DeviceJson(1, {kAddrA}, 10, "a"), DeviceJson(2, {kAddrB}, 2, "b")}}});
  });
  ZentMetadataStore& store = newStore({.requestTimeout = 2s, .reloadPauseUnit = 10ms});
  ASSERT_TRUE(store.Start().has_value());
  ASSERT_TRUE(Eventually([&] { return routerSubscribed(); }));

  std::atomic<bool> done = false;
  std::atomic<int> lookups = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        // Device 1 alternates between room 10/model a and room 20/model c, or is briefly gone;
        // a record never mixes the two.
        if (auto a = store.GetMetadataByAddress("pt:j1/mt:evt" + kAddrA)) {
          EXPECT_TRUE((a->LocationID == 10 && a->DeviceModel == "a") ||
                      (a->LocationID == 20 && a->DeviceModel == "c"))
              << a->LocationID << " " << a->DeviceModel;
        } else {
          // The gap between delete and add may only look like an unknown address, never like a
          // cache that isn't loaded.
          EXPECT_EQ(a.error().Text(), "not found");
        }
        auto b = store.GetMetadataByAddress("pt:j1/mt:evt" + kAddrB);
        EXPECT_TRUE(b && b->DeviceID == 2 && b->LocationID == 2);
        ++lookups;
      }
    });
  }

  auto publisher = StartedTransport(broker_, "notifier");
  auto notify = [&](ordered_json val) {
    PublishObject(*publisher, brix::sitebrix::kZentrixEventTopic, "evt.pd7.notify", val);
  };
  // Even rounds set room 10/model a, odd ones room 20/model c.
  for (int i = 0; i < 40; ++i) {
    bool odd = i % 2 == 1;
    notify({{"cmd", "edit"}, {"component", "device"},
            {"param", DeviceJson(1, {kAddrA}, odd ? 20 : 10, odd ? "c" : "a")}});
    // Device 3 also lists B but comes later in the list, so device 2 keeps it.
    notify({{"cmd", "add"}, {"component", "device"}, {"param", DeviceJson(3, {kAddrB}, 3)}});
    notify({{"cmd", "delete"}, {"component", "device"}, {"id", 3}});
    // Rounds 9, 19, 29 and 39 also remove device 1 and add it back as 10/a, which gives readers
    // the gap they tolerate.
    if (i % 10 == 9) {
      notify({{"cmd", "delete"}, {"component", "device"}, {"id", 1}});
      notify({{"cmd", "add"}, {"component", "device"}, {"param", DeviceJson(1, {kAddrA}, 10, "a")}});
    }
    std::this_thread::sleep_for(5ms);
  }
  // Round 39 ended with 10/a, so this edit makes 20/c the final state.
  notify({{"cmd", "edit"}, {"component", "device"}, {"param", DeviceJson(1, {kAddrA}, 20, "c")}});
  EXPECT_TRUE(Eventually([&] {
    auto a = store.GetMetadataByAddress("pt:j1/mt:evt" + kAddrA);
    return a && a->LocationID == 20;
  }));
  done = true;
  // Destroying a jthread joins it, but the readers watch only `done`, so the flag has to be set
  // first or this would wait forever.
  readers.clear();
  // Shows that the readers really ran beside the changes.
  EXPECT_GT(lookups.load(), 100);
  publisher->Stop();
}

}  // namespace
}  // namespace skelmor::metadata
