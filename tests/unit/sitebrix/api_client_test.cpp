// The registry client without a broker: its transport is never started, so every request and
// subscription fails at once. What needs a broker is in the integration tests.
#include "brixlib/sitebrix/api_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace brix::sitebrix {
namespace {

using namespace std::chrono_literals;

// Short times keep failing reloads quick: with a 5 ms unit, a reload of three attempts pauses 5 +
// 10 + 15 = 30 ms.
constexpr ApiClientOptions kFast{.requestTimeout = 50ms, .reloadPauseUnit = 5ms};

std::shared_ptr<MqttTransport> offlineTransport() {
  auto t = NewMqttTransport("tcp://127.0.0.1:1", "sitebrix-unit", "", "", true, 1, 1, nullptr);
  EXPECT_TRUE(t.has_value());
  return std::shared_ptr<MqttTransport>(std::move(*t));
}

Device deviceWith(std::int64_t id, std::string addr) {
  return Device{.Service = {{"sv", Service{.Addr = std::move(addr)}}}, .ID = id};
}

// Looks the address up in the cached site and tells two kinds of miss apart: -1 when there is no
// cached site, 0 when the site has no device with that address. The devices in these tests have
// IDs from 1 up, so neither value can be mistaken for an owner.
std::int64_t ownerOf(ApiClient& client, std::string_view addr) {
  auto cached = client.GetCachedSite();
  EXPECT_TRUE(cached.has_value());
  if (!cached) return -1;
  const Device* device = cached->DeviceByServiceAddress(addr);
  return device ? device->ID : 0;
}

TEST(ApiClientTest, EmptyCacheFailsAtOnceAndOnlyDevicesThingsRoomsAreasCount) {
  ApiClient client("skelmor", offlineTransport(), kFast);
  EXPECT_TRUE(client.IsCacheEmpty());
  auto site = client.GetSite(true);
  ASSERT_FALSE(site.has_value());
  EXPECT_EQ(site.error().Text(), "empty_cache");

  // A house and a mode are set, yet the cache still counts as empty, so validation fails as well.
  client.SetCacheForTest(Site{.House = House{.Mode = "home"}, .Modes = {Mode{.Id = "away"}}});
  EXPECT_TRUE(client.IsCacheEmpty());
  EXPECT_FALSE(client.ValidateAndReloadSiteCache());

  // One area is enough for the cache to count as filled, after which GetSite(true) succeeds even
  // though the transport is offline.
  client.SetCacheForTest(Site{.Areas = {Area{.ID = 1}}});
  EXPECT_FALSE(client.IsCacheEmpty());
  EXPECT_TRUE(client.ValidateAndReloadSiteCache());
  ASSERT_TRUE(client.GetSite(true).has_value());
  EXPECT_EQ(client.GetSite(true)->Areas.size(), 1u);
}

TEST(ApiClientTest, LookupsFollowNotificationsWithAndWithoutIndex) {
  // The same steps run with the service index and without it, so both ways of looking up must name
  // the same owner after each change.
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "index" : "walk");
    ApiClientOptions options = kFast;
    options.serviceIndex = indexed;
    ApiClient client("skelmor", offlineTransport(), options);
    client.SetCacheForTest(
        Site{.Devices = {deviceWith(1, "/a"), deviceWith(2, "/b"), deviceWith(3, "/a")}});
    // Devices 1 and 3 both have /a; the one placed first in the list wins.
    EXPECT_EQ(ownerOf(client, "/a"), 1);

    // Removing device 1 must uncover the other owner of /a. The list goes from 1, 2, 3 to 3, 2, so
    // an index entry left at the old owner or the old place would give a wrong answer.
    Notify remove{.Cmd = "delete", .Component = "device", .Id = 1};
    ASSERT_TRUE(client.UpdateSite(remove).has_value());
    EXPECT_EQ(ownerOf(client, "/a"), 3);  // device 3 moved into the first place

    Notify add{.Cmd = "add", .Component = "device", .ParamRaw = EncodeJson(deviceWith(4, "/c"))};
    ASSERT_TRUE(client.UpdateSite(add).has_value());
    EXPECT_EQ(ownerOf(client, "/c"), 4);

    Notify edit{.Cmd = "edit", .Component = "device", .ParamRaw = EncodeJson(deviceWith(3, "/d"))};
    ASSERT_TRUE(client.UpdateSite(edit).has_value());
    // Device 3 was the last owner of /a, so the edit must take the old address out of the lookup
    // as well as bring in the new one.
    EXPECT_EQ(ownerOf(client, "/a"), 0);
    EXPECT_EQ(ownerOf(client, "/d"), 3);
  }
}

TEST(ApiClientTest, FailedReloadRetriesWithGrowingPausesAndKeepsTheCache) {
  skelmor::testing::LogCapture logs(log::Level::Debug);
  ApiClient client("skelmor", offlineTransport(), kFast);
  client.SetCacheForTest(Site{.Rooms = {Room{.ID = 4}}});

  auto started = std::chrono::steady_clock::now();
  auto r = client.ReloadSiteToCache(3);
  auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("subscribe err: ")) << r.error().Text();
  // Each attempt logs its start and its own failure; the plain error line appears once, for the
  // reload as a whole.
  EXPECT_EQ(logs.Count("debug [brixlib] Reload site into the cache. Attempt="), 3u);
  EXPECT_EQ(logs.Count("error [brixlib] Site sync err: subscribe err: "), 3u);
  EXPECT_EQ(logs.Count("error [brixlib]: subscribe err: "), 1u);
  // Pauses of 1, 2 and 3 units follow the three failed attempts.
  EXPECT_GE(took, 6 * kFast.reloadPauseUnit);
  ASSERT_TRUE(client.GetSite(true).has_value());
  EXPECT_EQ(client.GetSite(true)->Rooms.size(), 1u);
}

TEST(ApiClientTest, StopCutsAReloadPauseShort) {
  // With an hour as the unit, the first pause alone would outlast the time limit below unless
  // Stop, called from the second thread, wakes it.
  ApiClient client("skelmor", offlineTransport(),
                   ApiClientOptions{.requestTimeout = 50ms, .reloadPauseUnit = 1h});
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    client.Stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.ReloadSiteToCache(5).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The thread uses client by reference, so it must end before client is destroyed.
  stopper.join();
}

TEST(ApiClientTest, BackgroundLoadRepeatsItsRoundsUntilALoadOrStop) {
  for (bool loaded : {true, false}) {
    SCOPED_TRACE(loaded ? "ended by a load" : "ended by Stop");
    skelmor::testing::LogCapture logs(log::Level::Debug);
    ApiClient client("skelmor", offlineTransport(), kFast);
    // Atomic because the background load raises it while this thread polls it.
    std::atomic<int> failedRounds{0};
    client.LoadInBackground(2, [&](const Error& err) {
      EXPECT_TRUE(err.Text().starts_with("subscribe err: ")) << err.Text();
      ++failedRounds;
    });
    ASSERT_TRUE(skelmor::testing::Eventually([&] { return failedRounds >= 3; }));
    // Each round is one reload of two attempts.
    EXPECT_GE(logs.Count("error [brixlib] Site sync err: "), 6u);

    if (loaded) {
      client.SetCacheForTest(Site{.Rooms = {Room{.ID = 4}}});
    } else {
      client.Stop();
    }
    // The round under way ends; no other begins.
    std::this_thread::sleep_for(100ms);
    // Counted after the last round has settled, then compared after another wait. A round of two
    // attempts pauses 1 + 2 = 3 units, or 15 ms, so 100 ms would show further rounds if they still
    // began.
    const std::size_t attempts = logs.Count("Reload site into the cache. Attempt=");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logs.Count("Reload site into the cache. Attempt="), attempts);
  }
}

TEST(ApiClientTest, ALookupReloadsBetweenTheRequestsOfALoadingRound) {
  skelmor::testing::LogCapture logs(log::Level::Debug);
  // The round's first pause is an hour long: only a lookup's reload asks again meanwhile.
  auto client =
      std::make_unique<ApiClient>("skelmor", offlineTransport(),
                                  ApiClientOptions{.requestTimeout = 50ms, .reloadPauseUnit = 1h});
  client->LoadInBackground(5, nullptr);
  // One logged failure means the round has come to its hour-long pause, so the next failure cannot
  // be its own.
  ASSERT_TRUE(skelmor::testing::Eventually(
      [&] { return logs.Count("error [brixlib] Site sync err: ") == 1; }));
  // The lookup finds no cached site and fails, but it also sets off a reload that runs on its own;
  // that reload's failure is the second log line awaited below.
  EXPECT_FALSE(client->GetCachedSite().has_value());
  EXPECT_TRUE(skelmor::testing::Eventually(
      [&] { return logs.Count("error [brixlib] Site sync err: ") == 2; }));

  // Stop cuts both pauses short; destroying the client joins both tasks.
  auto started = std::chrono::steady_clock::now();
  client->Stop();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(ApiClientTest, StartNotifyRouterTwiceStartsOneRouterAndStopEndsIt) {
  skelmor::testing::LogCapture logs;
  ApiClient client("skelmor", offlineTransport(), kFast);
  client.StartNotifyRouter();
  client.StartNotifyRouter();
  // Each router run subscribes once; the transport is offline, so each run logs one failure.
  ASSERT_TRUE(skelmor::testing::Eventually(
      [&] { return logs.Contains("[brixlib] Subscribe to zentrix event topic err:"); }));
  // Gives a second router, had one been started, time to log its own failure and raise the count
  // to two.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.Count("[brixlib] Subscribe to zentrix event topic err:"), 1u);

  auto started = std::chrono::steady_clock::now();
  client.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Read right after Stop returns, so the router must have logged its end by then.
  EXPECT_EQ(logs.Count("info [brixlib] Notify router stopped"), 1u);
  EXPECT_EQ(logs.Count("Restarting notify router"), 0u);
}

}  // namespace
}  // namespace brix::sitebrix
