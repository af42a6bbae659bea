// Start-up of the service binary while what it needs is missing, late or silent: collection goes
// on without the hub core service, and a stop signal ends every phase of start-up within 5 s.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "service_fixture.hpp"
#include "stored_rows.hpp"
#include "support/influxdb_server.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/silent_port.hpp"

namespace skelmor {
namespace {

using namespace std::chrono_literals;
using skelmor::testing::CellText;
using skelmor::testing::ChildProcess;
using skelmor::testing::Eventually;
using skelmor::testing::InfluxdbEnvironment;
using skelmor::testing::SilentPort;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] auto* const kInfluxdb =
    ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

constexpr const char* kMainMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
constexpr const char* kStopBanner = "\t+++ Stop Skelmor v1.3.6 +++";

std::string loopbackUri(const char* scheme, int port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// The service on a broker of the test's own, where no hub core service answers until the test
// starts one.
class ServiceStartupTest : public skelmor::testing::ServiceTest {
 protected:
  std::string brokerUri() const override { return broker_.Uri(); }
  void SetUp() override {
    broker_.Start();
    ServiceTest::SetUp();
  }

  long msSince(Clock::time_point t) const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  }

  skelmor::testing::MosquittoBroker broker_;
};

TEST_F(ServiceStartupTest, CollectsAtOnceWithoutTheSiteAndTagsReadingsOnceItIsServed) {
  constexpr const char* kDatabase = "startup_without_site";
  installCollectingProcesses(InfluxdbEnvironment::Server().Url(), kDatabase);
  const auto started = Clock::now();
  ChildProcess service = start();

  auto created = brix::NewMqttTransport(broker_.Uri(), "hub-meter", "", "", true, 1, 1, nullptr);
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<brix::MqttTransport> meter = std::move(*created);
  ASSERT_TRUE(meter->Start(10s).has_value());
  // The main meter reports four times a second, each reading its own value.
  std::jthread reports([&](std::stop_token stop) {
    for (int n = 1; !stop.stop_requested(); ++n) {
      auto reading = brix::NewMessage("evt.meter.report", "meter_elec", "float", double(n),
                                      brix::Props{{"unit", "W"}}, std::nullopt, nullptr);
      (void)meter->PublishToTopic(kMainMeterTopic, *reading);
      std::this_thread::sleep_for(250ms);
    }
  });
  auto stored = [&] {
    return skelmor::testing::StoredRows(
        InfluxdbEnvironment::Server().Url(), kDatabase,
        R"(SELECT "value","dev_id","dev_type","location_id" FROM "gen_raw"."electricity_meter_power")");
  };

  ASSERT_TRUE(Eventually([&] { return !stored().empty(); }, 10s, 100ms)) << service.ReadLog();
  const long firstStoredMs = msSince(started);
  EXPECT_EQ(CellText(stored().front()[2]), "?") << "no device tag without the site";

  // The registry comes up while the first load round waits after its first failed request.
  ASSERT_TRUE(Eventually(
      [&] {
        return service.ReadLog().find("[brixlib] Site sync err: timeout") != std::string::npos;
      },
      10s))
      << service.ReadLog();
  ChildProcess simulator = skelmor::testing::StartSiteRegistrySimulator(
      SITE_REGISTRY_SIMULATOR, SAMPLE_SITE_FILE, broker_.Uri(), work_.Path() / "simulator.log");
  const auto served = Clock::now();
  auto taggedRow = [&] {
    for (const auto& row : stored()) {
      if (CellText(row[2]) == "1") return row;
    }
    return std::vector<storage::QueryValue>{};
  };
  ASSERT_TRUE(Eventually([&] { return !taggedRow().empty(); }, 30s, 200ms)) << service.ReadLog();
  const long taggedMs = msSince(served);
  const auto row = taggedRow();
  EXPECT_EQ(CellText(row[3]), "meter.main_elec");
  EXPECT_EQ(CellText(row[4]), "1");
  std::cout << "first reading stored " << firstStoredMs << " ms after start; tagged readings "
            << taggedMs << " ms after the registry came up\n";
  EXPECT_LT(firstStoredMs, 10000);
  EXPECT_LT(taggedMs, 30000);

  reports.request_stop();
  reports.join();
  meter->Stop();
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_EQ(simulator.Stop(), 0);
  const std::string log = service.ReadLog();
  EXPECT_NE(log.find("<boot> Process ID=1 started"), std::string::npos);
  EXPECT_EQ(log.find("Can't initialize integration"), std::string::npos);
}

TEST_F(ServiceStartupTest, AStopSignalEndsEveryPhaseOfStartUpWithinFiveSeconds) {
  SilentPort silent;  // accepts connections, answers nothing
  const std::string silentBroker = loopbackUri("tcp", silent.Port());
  // Most waits of start-up are cut short by the stop: the service ends in well under a second.
  // A database request or a site registry request on the wire cannot be cut short; the stop then
  // ends through the last resort, 4 s after the signal.
  constexpr auto kOrderly = 2s;
  constexpr auto kLastResort = 5s;
  using Install = std::function<void()>;
  const struct {
    const char* phase;
    Install install;
    const char* reached;  // the log line that shows the phase has begun
    bool registryUp;      // the site registry simulator serves the site
    std::chrono::milliseconds within;
    int signal;
    const char* signalLine;
  } kCases[] = {
      {"broker connection hangs",
       [&] { installProcessDefaults([&](auto& r) { r["MqttBrokerAddr"] = silentBroker; }); },
       "<tsdb> Initializing processes", false, kOrderly, SIGTERM, "Received signal terminated"},
      {"broker refuses, pause between connect attempts",
       [&] {
         const std::string refused = loopbackUri("tcp", skelmor::testing::FreeLoopbackPort());
         installProcessDefaults([&](auto& r) { r["MqttBrokerAddr"] = refused; });
       },
       "[brixlib] MQTT connect failed 2/10", false, kOrderly, SIGINT, "Received signal interrupt"},
      {"site load waits for the registry", [] {}, "Connected to broker ID=zent_mstore_", false,
       kLastResort, SIGTERM, "Received signal terminated"},
      {"database set-up hangs",
       [&] { installCollectingProcesses(loopbackUri("http", silent.Port()), "startup_stop"); },
       "<tsdb> Setting up database", true, kLastResort, SIGINT, "Received signal interrupt"},
      {"process connection hangs",
       [&] {
         // The metadata store's connection (first record) works; the started process's hangs.
         auto list = readDefault("influxdb.json");
         list[0]["MqttBrokerAddr"] = brokerUri();
         list[0]["Autostart"] = false;
         auto second = list[0];
         second["ID"] = 2;
         second["Autostart"] = true;
         second["InitDb"] = false;
         second["MqttBrokerAddr"] = silentBroker;
         list.push_back(second);
         skelmor::testing::WriteFile(work_.Path() / "defaults" / "influxdb.json", list.dump());
       },
       "<tsdb> Starting process ID=2", true, kOrderly, SIGTERM, "Received signal terminated"},
      {"admin api connection hangs",
       [&] { editConfig([&](auto& config) { config["mqtt_server_uri"] = silentBroker; }); },
       "<boot> Create process ID=1", true, kOrderly, SIGINT, "Received signal interrupt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.phase);
    // A fresh work directory and log, the installed defaults as the fixture makes them, then the
    // case's.
    std::filesystem::remove_all(work_.Path() / "data");
    std::filesystem::remove(work_.Path() / "out.log");
    std::filesystem::remove_all(work_.Path() / "defaults");
    ServiceTest::SetUp();
    // At debug level the log says when the site is loaded, and where a slow stop waited.
    editConfig([](auto& config) { config["log_level"] = "debug"; });
    c.install();
    ChildProcess simulator;
    if (c.registryUp) {
      simulator = skelmor::testing::StartSiteRegistrySimulator(
          SITE_REGISTRY_SIMULATOR, SAMPLE_SITE_FILE, broker_.Uri(), work_.Path() / "simulator.log");
    }

    ChildProcess service = start();
    // With the registry up, the site is loaded first: its request is not on the wire then.
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string log = service.ReadLog();
          return log.find(c.reached) != std::string::npos &&
                 (!c.registryUp ||
                  log.find("[brixlib] Site info loaded to cache") != std::string::npos);
        },
        30s))
        << service.ReadLog();
    std::this_thread::sleep_for(300ms);  // well inside the phase
    const auto signalled = Clock::now();
    service.Signal(c.signal);
    const auto status = service.WaitExit(10s);
    const long tookMs = msSince(signalled);
    std::cout << c.phase << ": ended " << tookMs << " ms after the signal\n";
    const std::string log = service.ReadLog();
    ASSERT_EQ(status, 0) << log;
    EXPECT_LT(tookMs, c.within.count()) << log;
    EXPECT_NE(log.find(c.signalLine), std::string::npos) << log;
    EXPECT_NE(log.find(kStopBanner), std::string::npos) << log;
    if (c.registryUp) {
      EXPECT_EQ(simulator.Stop(), 0);
    }
  }
}

}  // namespace
}  // namespace skelmor
