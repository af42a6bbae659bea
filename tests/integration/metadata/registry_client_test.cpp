// The site registry client against a real broker and an in-test registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "brixlib/sitebrix/api_client.hpp"
#include "registry_fixture.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace brix::sitebrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using skelmor::testing::DeviceJson;
using skelmor::testing::Eventually;
using skelmor::testing::FakeRegistry;
using skelmor::testing::PublishObject;
using skelmor::testing::StartedTransport;

// Short waits keep the tests that run into a timeout quick, but 500 ms must still cover a round
// trip through the broker to the fake registry.
constexpr ApiClientOptions kFast{.requestTimeout = 500ms, .reloadPauseUnit = 10ms};

// Gives each test its own broker, transport and client. Fetch tests put a FakeRegistry on the
// other end; router tests fill the cache by hand and publish notifications from a second
// transport.
class RegistryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.Start();
    transport_ = StartedTransport(broker_, "registry-client");
    client_ = std::make_unique<ApiClient>("skelmor", transport_, kFast);
  }
  // The client goes first because it uses the transport, and its router may still be running when
  // a test has not called Stop().
  void TearDown() override {
    client_.reset();
    transport_->Stop();
  }

  // Looks at the cache alone, so it can be polled without a registry. A missing site and a
  // negative index both mean "not there".
  bool hasDevice(std::int64_t id) {
    auto site = client_->GetCachedSite();
    return site && site->Get().FindIndex("device", id) >= 0;
  }
  // The router has subscribed once the transport remembers the event topic.
  bool routerSubscribed() {
    // Tests wait for this before publishing: MQTT does not deliver an ordinary message to someone
    // who subscribes after it was sent.
    return transport_->SubscriptionsForTest().contains(std::string(kZentrixEventTopic));
  }

  skelmor::testing::MosquittoBroker broker_;
  std::shared_ptr<MqttTransport> transport_;
  std::unique_ptr<ApiClient> client_;
};

TEST_F(RegistryClientTest, GetRequestHasItsFixedFormAndTheAnswerFillsTheCache) {
  // An answer without "thing" and with "success": false is still taken.
  FakeRegistry registry(broker_, [](const BrixMessage&) {
    return FakeRegistry::SiteReply({{"device", {DeviceJson(1, {"/a"})}},
                                    {"room", {{{"id", 4}}}},
                                    {"area", {{{"id", 5}}}}},
                                   false);
  });
  ASSERT_TRUE(client_->ReloadSiteToCache(1).has_value());

  // All four components are fetched with one request, not one request each.
  ASSERT_EQ(registry.Requests().size(), 1u);
  const auto seen = registry.Requests()[0];
  EXPECT_EQ(seen.topic, "pt:j1/mt:cmd/rt:app/rn:zentrix/ad:1");
  auto request = ordered_json::parse(seen.payload);
  EXPECT_EQ(request["type"], "cmd.pd7.request");
  EXPECT_EQ(request["serv"], "zentrix");
  EXPECT_EQ(request["val_t"], "object");
  // Comparing the dumped text also pins the key order, which ordered_json preserves, and shows
  // that "component" is an explicit null and not left out.
  EXPECT_EQ(request["val"].dump(),
            R"({"cmd":"get","component":null,"param":{"components":["thing","device","room","area"]}})");
  // Unset fields take two forms: null for "tags" and "props", an empty string for "corid".
  EXPECT_TRUE(request["tags"].is_null());
  EXPECT_TRUE(request["props"].is_null());
  EXPECT_EQ(request["ver"], "1");
  EXPECT_EQ(request["corid"], "");
  EXPECT_EQ(request["resp_to"], "pt:j1/mt:rsp/rt:app/rn:skelmor/ad:1");
  EXPECT_EQ(request["src"], "skelmor");
  // "uid" and "ctime" change from message to message, so only their presence can be checked.
  EXPECT_FALSE(request["uid"].get<std::string>().empty());
  EXPECT_FALSE(request["ctime"].get<std::string>().empty());

  // The argument true reads the cached site, so the counts below show what the reload stored.
  auto site = client_->GetSite(true);
  ASSERT_TRUE(site.has_value()) << site.error().Text();
  EXPECT_EQ(site->Devices.size(), 1u);
  EXPECT_TRUE(site->Things.empty());
  EXPECT_EQ(site->Rooms.size(), 1u);
  EXPECT_EQ(site->Areas.size(), 1u);
}

TEST_F(RegistryClientTest, AnswerOfAnotherTypeFailsTheFetch) {
  FakeRegistry registry(broker_, [](const BrixMessage&) {
    return FakeRegistry::Reply{"evt.pd7.report", {{"param", {{"device", ordered_json::array()}}}}};
  });
  auto site = client_->GetSite(false);
  ASSERT_FALSE(site.has_value());
  EXPECT_EQ(site.error().Text(), "wrong brix msg type=evt.pd7.report");
}

TEST_F(RegistryClientTest, FetchReplacesTheCacheOnlyWhileCachingIsOn) {
  // Atomic because the answer callback need not run on the test's thread. It reads the number when
  // it answers, so raising it changes the next reply without a new registry.
  std::atomic<std::int64_t> nextID = 1;
  FakeRegistry registry(broker_, [&](const BrixMessage&) {
    return FakeRegistry::SiteReply({{"device", {DeviceJson(nextID.load(), {"/a"})}}});
  });
  // Use only once the cache is filled: the result is dereferenced unchecked, and at(0) throws on
  // an empty device list.
  auto cachedDevice = [&] { return client_->GetSite(true)->Devices.at(0).ID; };

  // Caching is off until the first successful reload.
  ASSERT_TRUE(client_->GetSite(false).has_value());
  // The fetch itself succeeded, so the empty cache shows that only the storing was skipped.
  EXPECT_TRUE(client_->IsCacheEmpty());
  ASSERT_TRUE(client_->ReloadSiteToCache(1).has_value());
  EXPECT_EQ(cachedDevice(), 1);

  nextID = 2;
  // The same call as before the reload, but with caching now on: the fetched device 2 replaces
  // device 1.
  ASSERT_TRUE(client_->GetSite(false).has_value());
  EXPECT_EQ(cachedDevice(), 2);

  // A reload that fails in every attempt keeps the content and turns caching off.
  registry.SetAnswer([](const BrixMessage&) { return std::nullopt; });
  // The registry now stays silent, so the reload ends in the request timeout.
  auto failed = client_->ReloadSiteToCache(1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "timeout");
  EXPECT_EQ(cachedDevice(), 2);

  nextID = 3;
  registry.SetAnswer([&](const BrixMessage&) {
    return FakeRegistry::SiteReply({{"device", {DeviceJson(nextID.load(), {"/a"})}}});
  });
  // The fetch still works and returns device 3, but the cache stays at 2 because the failed reload
  // turned caching off.
  auto fetched = client_->GetSite(false);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->Devices.at(0).ID, 3);
  EXPECT_EQ(cachedDevice(), 2);
}

TEST_F(RegistryClientTest, RouterAppliesNotificationsFromTheEventTopicOnly) {
  skelmor::testing::LogCapture logs(log::Level::Warning);
  // Device 1 is the target of the delete below; it has to be there beforehand for hasDevice(1) to
  // show that the delete was turned down.
  client_->SetCacheForTest(Site{.Devices = {Device{.ID = 1}}});
  // Traffic on another topic reaches the router's queue too.
  const std::string otherTopic = "pt:j1/mt:evt/rt:app/rn:other/ad:1";
  ASSERT_TRUE(transport_->Subscribe(otherTopic).has_value());
  client_->StartNotifyRouter();
  ASSERT_TRUE(Eventually([&] { return routerSubscribed(); }));

  auto publisher = StartedTransport(broker_, "notifier");
  auto add = [](std::int64_t id) {
    return ordered_json{{"cmd", "add"}, {"component", "device"}, {"param", DeviceJson(id, {"/x"})}};
  };
  // Device 50 comes on the wrong topic, 51 with the wrong type, and the delete carries its id as
  // the string "1" instead of a number. Only 52 is valid, and it goes last: once it is in the
  // cache, the earlier messages have had their turn and the checks for absence mean something.
  PublishObject(*publisher, otherTopic, "evt.pd7.notify", add(50));
  PublishObject(*publisher, kZentrixEventTopic, "evt.pd7.report", add(51));
  PublishObject(*publisher, kZentrixEventTopic, "evt.pd7.notify",
                {{"cmd", "delete"}, {"component", "device"}, {"id", "1"}});
  PublishObject(*publisher, kZentrixEventTopic, "evt.pd7.notify", add(52));
  ASSERT_TRUE(Eventually([&] { return hasDevice(52); }));

  EXPECT_FALSE(hasDevice(50));
  EXPECT_FALSE(hasDevice(51));
  EXPECT_TRUE(hasDevice(1));
  EXPECT_EQ(logs.Count("warning [brixlib] Update site from notify err: notify ID type assertion error"),
            1u);
  EXPECT_EQ(logs.Count("to Notify err: wrong brix msg type"), 1u);
  EXPECT_TRUE(logs.Contains(R"(warning [brixlib] Cast {"type":"evt.pd7.report")"));
  publisher->Stop();
}

TEST_F(RegistryClientTest, RouterRestartsAfterACrashWithAFreshSubscription) {
  skelmor::testing::LogCapture logs(log::Level::Info);
  client_->SetCacheForTest(Site{.Devices = {Device{.ID = 1}}});
  // Acts on "crash" alone, so the add sent after the restart passes through untouched.
  client_->SetNotifyHookForTest([this](const Notify& notify) {
    if (notify.Cmd != "crash") return;
    // Leave the router without its subscription, then fail: only a fresh run gets it back.
    EXPECT_TRUE(transport_->Unsubscribe(kZentrixEventTopic).has_value());
    throw std::runtime_error("boom");
  });
  client_->StartNotifyRouter();
  ASSERT_TRUE(Eventually([&] { return routerSubscribed(); }));

  auto publisher = StartedTransport(broker_, "notifier");
  PublishObject(*publisher, kZentrixEventTopic, "evt.pd7.notify",
                {{"cmd", "crash"}, {"component", "device"}});
  // Wait for this line before polling the subscription. The hook has removed the old one before it
  // throws, so a subscription seen from here on belongs to the new run.
  ASSERT_TRUE(Eventually([&] { return logs.Contains("info [brixlib] Restarting notify router"); }));
  EXPECT_EQ(logs.Count("error [brixlib] notifyRouter crash boom"), 1u);
  ASSERT_TRUE(Eventually([&] { return routerSubscribed(); }));

  PublishObject(*publisher, kZentrixEventTopic, "evt.pd7.notify",
                {{"cmd", "add"}, {"component", "device"}, {"param", DeviceJson(60, {"/y"})}});
  // Shows that the new run also applies notifications and has not merely subscribed.
  EXPECT_TRUE(Eventually([&] { return hasDevice(60); }));
  publisher->Stop();

  // Called here and not left to TearDown, while logs still captures. The count follows without
  // polling, so Stop() must not return before the router has logged its end.
  client_->Stop();
  EXPECT_EQ(logs.Count("info [brixlib] Notify router stopped"), 1u);
}

}  // namespace
}  // namespace brix::sitebrix
