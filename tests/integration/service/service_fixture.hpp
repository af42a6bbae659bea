// The service binary in a temporary work directory. The pipeline boots against a real broker
// with the site registry simulator as the hub core service, one of each for the test binary (or
// a broker of the test's own, brokerUri()); the installed defaults are copied with their broker
// address pointed there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/site_registry_simulator.hpp"

#ifndef SITE_REGISTRY_SIMULATOR
#define SITE_REGISTRY_SIMULATOR ""
#endif

namespace skelmor::testing {

// The broker and simulator the service boots against.
inline ::testing::Environment* NewServiceEnvironment() {
  return new RegistryEnvironment(SITE_REGISTRY_SIMULATOR, SAMPLE_SITE_FILE);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Changes one record of the default process list before it is installed.
  using RecordEdit = std::function<void(nlohmann::ordered_json& record)>;

  // The broker of the installed defaults: the environment's, where the simulator serves the site.
  virtual std::string brokerUri() const { return RegistryEnvironment::Broker().Uri(); }

  void SetUp() override {
    std::filesystem::create_directories(work_.Path() / "data" / "proc");
    std::filesystem::create_directories(work_.Path() / "defaults");
    std::filesystem::copy_file(std::filesystem::path(SKELMOR_DEFAULTS_DIR) / "app-manifest.json",
                               work_.Path() / "defaults" / "app-manifest.json");
    editConfig([&](nlohmann::ordered_json& config) { config["mqtt_server_uri"] = brokerUri(); });
    // The processes stay unstarted unless a test says otherwise: no database is needed.
    installProcessDefaults([](nlohmann::ordered_json& record) { record["Autostart"] = false; });
  }

  // Changes the installed default service configuration (the installation's, at first).
  void editConfig(const std::function<void(nlohmann::ordered_json& config)>& edit) {
    const auto installed = work_.Path() / "defaults" / "config.json";
    auto config = std::filesystem::exists(installed)
                      ? nlohmann::ordered_json::parse(ReadFile(installed))
                      : readDefault("config.json");
    edit(config);
    WriteFile(installed, config.dump());
  }

  void installProcessDefaults(const RecordEdit& edit) {
    auto list = readDefault("influxdb.json");
    for (auto& record : list) {
      record["MqttBrokerAddr"] = brokerUri();
      edit(record);
    }
    WriteFile(work_.Path() / "defaults" / "influxdb.json", list.dump(2));
  }

  // The installed process list, started, writing to `database`: "raw" writes each reading as it
  // arrives instead of once a minute, and the flush runs every second. `more` changes the
  // records further.
  void installCollectingProcesses(const std::string& influxUrl, const std::string& database,
                                  const RecordEdit& more = {}) {
    installProcessDefaults([&](nlohmann::ordered_json& record) {
      record["Autostart"] = true;
      record["InfluxAddr"] = influxUrl;
      record["InfluxDB"] = database;
      record["SaveInterval"] = 1000;
      record["Profile"] = "raw";
      if (more) more(record);
    });
  }

  ChildProcess start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {SKELMOR_BINARY};
    if (args.empty()) args = {"-c", work_.Path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv, work_.Path() / "out.log");
  }

  std::string configText() { return ReadFile(work_.Path() / "data" / "config.json"); }

  // Process 1 started, with the site loaded: readings from now on carry their device's tags (the
  // service says so at debug level).
  static bool collectingWithSite(ChildProcess& service) {
    return Eventually(
        [&] {
          const std::string log = service.ReadLog();
          return log.find("<boot> Process ID=1 started") != std::string::npos &&
                 log.find("[brixlib] Site info loaded to cache") != std::string::npos;
        },
        std::chrono::seconds(30));
  }

  static nlohmann::ordered_json readDefault(const char* name) {
    return nlohmann::ordered_json::parse(
        ReadFile(std::filesystem::path(SKELMOR_DEFAULTS_DIR) / name));
  }

  TempDir work_;
};

}  // namespace skelmor::testing
