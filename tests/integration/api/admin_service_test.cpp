// The Admin API in the service binary: it answers once the pipeline has booted, a service whose
// Admin API cannot start ends with status 2, and a reset ends the service promptly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "integration/metadata/registry_fixture.hpp"
#include "integration/service/service_fixture.hpp"
#include "support/child_process.hpp"
#include "support/silent_port.hpp"

namespace skelmor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

[[maybe_unused]] auto* const kServers =
    ::testing::AddGlobalTestEnvironment(NewServiceEnvironment());

// Adds nothing to ServiceTest; it only gives these tests a suite name of their own.
class AdminServiceTest : public ServiceTest {};

TEST_F(AdminServiceTest, AnswersAfterBootAndStopsWithTheService) {
  ChildProcess service = start();
  // The client ID prefix "sk_api_" marks the Admin API's own connection. A command sent before
  // that connection exists could be lost, so the test waits for the line.
  ASSERT_TRUE(Eventually([&] {
    return service.ReadLog().find("Connected to broker ID=sk_api_") != std::string::npos;
  })) << service.ReadLog();
  const std::string log = service.ReadLog();
  // If the boot line were missing, find() would return npos, the largest value, and the comparison
  // would fail as it should.
  EXPECT_LT(log.find("<boot> Create process ID=1"), log.find("Connected to broker ID=sk_api_"))
      << "the Admin API starts after the pipeline";

  auto client = StartedTransport(RegistryEnvironment::Broker(), "admin_service_tester");
  // Subscribed before the request is sent, so that a quick reply is not missed.
  ASSERT_TRUE(client->Subscribe("pt:j1/mt:rsp/rt:app/rn:admin_service_tester/ad:1").has_value());
  auto sync = brix::NewSyncClient(client);
  auto request = brix::NewMessage("cmd.skprocess.get_list", "skelmor", "null", {}, std::nullopt,
                                  std::nullopt, nullptr);
  request->ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:admin_service_tester/ad:1";
  auto reply = sync->SendReqRespBrix("pt:j1/mt:cmd/rt:app/rn:skelmor/ad:1",
                                     request->ResponseToTopic, *request, 10s, false);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text() << service.ReadLog();
  EXPECT_EQ((*reply)->Interface, "evt.skprocess.proc_list_report");
  // The process is only loaded, not running, which shows that the Admin API answers without a
  // started process.
  EXPECT_THAT((*reply)->ValueObj, HasSubstr(R"("State":"LOADED")"));
  client->Stop();

  service.Signal(SIGTERM);
  ASSERT_EQ(service.WaitExit(10s), 0);
  EXPECT_THAT(service.ReadLog(), HasSubstr("\t+++ Stop Skelmor v1.3.6 +++"));
}

TEST_F(AdminServiceTest, AnAdminApiThatCannotStartEndsTheService) {
  // The pipeline boots on the test broker; the Admin API's own connection is one the transport
  // refuses at once.
  const std::string kPassword = "api-secret";
  // Each case overrides settings of a working configuration. The first replaces the broker
  // address; the second keeps it and leaves a password without a user name.
  const struct {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string error;  // empty: any text
  } kCases[] = {
      {"an address the MQTT client refuses", {{"mqtt_server_uri", "ftp://127.0.0.1:1"}}, ""},
      {"a password without a user name",
       {{"mqtt_server_username", ""}, {"mqtt_server_password", kPassword}},
       "broker password given without a user name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each run starts from the defaults, with a log of its own.
    std::filesystem::remove(work_.Path() / "data" / "config.json");
    std::filesystem::remove(work_.Path() / "out.log");
    auto config = readDefault("config.json");
    config["mqtt_server_uri"] = RegistryEnvironment::Broker().Uri();
    // Applied after the test broker's address is set, so that a case can replace that address too.
    for (const auto& [key, value] : c.settings) config[key] = value;
    WriteFile(work_.Path() / "defaults" / "config.json", config.dump());

    ChildProcess service = start();
    EXPECT_EQ(service.WaitExit(30s), 2) << service.ReadLog();
    const std::string log = service.ReadLog();
    EXPECT_THAT(log, HasSubstr("<boot> Create process ID=1"));
    // An empty `error` becomes "[^\n]+", which accepts any text up to the end of the line but not
    // a missing one.
    const std::string line =
        "E Can't start admin api err:" + (c.error.empty() ? "[^\n]+" : c.error) + "\n";
    EXPECT_THAT(log, ::testing::ContainsRegex(line));
    EXPECT_THAT(log, HasSubstr("\nCan't start admin api\n"));
    // The closing line is expected here too: the failed start still goes through the normal stop.
    EXPECT_THAT(log, HasSubstr("\t+++ Stop Skelmor v1.3.6 +++"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(kPassword)));
  }
}

TEST_F(AdminServiceTest, AResetTowardsAMissingOrSilentBrokerEndsTheServiceWithin15Seconds) {
  SilentPort silent;  // accepts connections, answers nothing
  // The two brokers fail differently: nothing listens on the first port, so a connection is
  // refused at once, while the second accepts it and leaves the client waiting for an answer.
  const struct {
    const char* broker;
    std::string uri;
  } kCases[] = {
      {"missing", "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort())},
      {"silent", "tcp://127.0.0.1:" + std::to_string(silent.Port())},
  };
  // Stays on the working broker for both cases, since the service listens there until the reset.
  auto client = StartedTransport(RegistryEnvironment::Broker(), "admin_reset_tester");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.broker);
    // A fresh start on the test's broker, with a log of its own.
    std::filesystem::remove_all(work_.Path() / "data");
    std::filesystem::remove(work_.Path() / "out.log");
    // The removal above took the whole tree, so the folder for the process records is made again.
    std::filesystem::create_directories(work_.Path() / "data" / "proc");
    installProcessDefaults([](nlohmann::ordered_json& record) { record["Autostart"] = false; });
    ChildProcess service = start();
    // The reset must not be sent before the Admin API is connected, or it would never arrive.
    ASSERT_TRUE(Eventually([&] {
      return service.ReadLog().find("Connected to broker ID=sk_api_") != std::string::npos;
    })) << service.ReadLog();
    // The defaults the reset returns to name a broker that is not there or does not answer.
    installProcessDefaults([&](nlohmann::ordered_json& record) {
      // Installed only now that the service is up: it booted from the first defaults and meets the
      // unusable broker when the reset goes back to these.
      record["Autostart"] = false;
      record["MqttBrokerAddr"] = c.uri;
    });

    auto reset = brix::NewMessage("cmd.skprocess.reset_to_default", "skelmor", "null", {},
                                  std::nullopt, std::nullopt, nullptr);
    // Taken before publishing, so the measured time includes the delivery of the command.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->PublishToTopic("pt:j1/mt:cmd/rt:app/rn:skelmor/ad:1", *reset));
    // Waits twice as long as the 15 s limit, so that a service that ends late is reported with its
    // measured time and not just as still running.
    const auto status = service.WaitExit(30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    // Printed before the checks, so the time shows in the output even when one of them fails.
    std::cout << c.broker << " broker: the reset ended the service after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    ASSERT_EQ(status, 0) << service.ReadLog();
    EXPECT_LT(took, 15s);
    EXPECT_THAT(service.ReadLog(), HasSubstr("Reseting configs to default"));
  }
  client->Stop();
}

}  // namespace
}  // namespace skelmor::testing
