// Start-up of the service binary while the hub core service is missing or late: collection goes
// on without it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "service_fixture.hpp"
#include "stored_rows.hpp"
#include "support/influxdb_server.hpp"
#include "support/mosquitto_broker.hpp"

namespace skelmor {
namespace {

using namespace std::chrono_literals;
using skelmor::testing::CellText;
using skelmor::testing::ChildProcess;
using skelmor::testing::Eventually;
using skelmor::testing::InfluxdbEnvironment;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] auto* const kInfluxdb =
    ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

constexpr const char* kMainMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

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

}  // namespace
}  // namespace skelmor
