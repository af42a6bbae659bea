// An AdminApi over a real Integration in a temporary work directory, with replies captured and
// each process's storage a MockStorage; no broker is contacted unless a test starts a process
// (which then fails at once).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "api/admin.hpp"
#include "model/configs.hpp"
#include "pipeline/integration.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "unit/api/mock_storage.hpp"
#include "unit/api/reply_capture.hpp"

namespace skelmor::api::testing {

using namespace std::chrono_literals;
using ::testing::NiceMock;

inline constexpr const char* kDefaultRecords =
    R"([{"ID":1,"Name":"Default","MqttBrokerAddr":"tcp://127.0.0.1:1","InfluxAddr":"http://127.0.0.1:1",)"
    R"("InfluxDB":"historian","BatchMaxSize":1000,"SaveInterval":5000,"Autostart":true,"Profile":"optimized"}])";

class AdminFixture : public ::testing::Test {
 protected:
  AdminFixture() {
    const auto& dir = workDir_.Path();
    skelmor::testing::WriteFile(dir / "defaults" / "influxdb.json", kDefaultRecords);
    skelmor::testing::WriteFile(dir / "defaults" / "config.json", R"({"log_level":"info"})");
    skelmor::testing::WriteFile(dir / "data" / "config.json", R"({"log_level":"info"})");
    std::filesystem::create_directories(dir / "data" / "proc");
    configs = model::Configs((dir / "data" / "config.json").string(), dir.string());
    EXPECT_TRUE(configs.LoadFromFile().has_value());

    pipeline::IntegrationOptions options;
    options.process.storageFactory = [this](const pipeline::ProcessConfig& record)
        -> brix::Result<std::shared_ptr<storage::DataStorage>> {
      if (auto given = givenStorages_.find(record.ID); given != givenStorages_.end()) {
        return given->second;
      }
      return StorageOf(record.ID);
    };
    options.process.mqttStartTimeout = 50ms;
    options.process.transportSetup = [](brix::MqttTransport& t) {
      t.SetStartFailRetryCount(1);
      t.SetConnectPauseUnit(1ms);
    };
    integr = std::make_unique<pipeline::Integration>(dir.string(), 85, true, options);
    integr->Init();
    EXPECT_TRUE(integr->LoadConfig().has_value());
    api = std::make_unique<AdminApi>(
        *integr, configs, AdminApiOptions{.exit = [this](int status) { exitStatus = status; }});
    api->UseReplySinkForTest(sink);
  }
  ~AdminFixture() override {
    api.reset();
    integr->Deinit();
  }

  // The storage every initialisation of process `id` gets.
  std::shared_ptr<NiceMock<MockStorage>> StorageOf(pipeline::IDt id) {
    auto& storage = storages_[id];
    if (!storage) {
      storage = std::make_shared<NiceMock<MockStorage>>();
      AllowEverything(*storage);
    }
    return storage;
  }

  // Process `id` gets `storage` instead of a mock from its next initialisation on.
  void GiveStorage(pipeline::IDt id, std::shared_ptr<storage::DataStorage> storage) {
    givenStorages_[id] = std::move(storage);
  }

  // Creates a process for `record` (not started); with `init` it also gets its storage.
  std::shared_ptr<pipeline::Process> AddProcess(pipeline::ProcessConfig record, bool init = true) {
    EXPECT_TRUE(integr->InitNewProcess(&record).has_value());
    auto process = integr->Processes().back();
    if (init) {
      EXPECT_TRUE(process->Init().has_value());
    }
    return process;
  }
  static pipeline::ProcessConfig Record(pipeline::IDt id) {
    return pipeline::ProcessConfig{.ID = id,
                                   .Name = "p" + std::to_string(id),
                                   .MqttBrokerAddr = "tcp://127.0.0.1:1",
                                   .InfluxDB = "db" + std::to_string(id),
                                   .BatchMaxSize = 1000,
                                   .SaveInterval = 1000,
                                   .Profile = "optimized"};
  }

  static brix::BrixMessage StrMapCommand(std::string interface,
                                         std::map<std::string, std::string> members) {
    brix::BrixMessage msg = Command(std::move(interface), "str_map");
    msg.Value = std::move(members);
    return msg;
  }
  static brix::BrixMessage ObjectCommand(std::string interface, std::string json) {
    brix::BrixMessage msg = Command(std::move(interface), "object");
    msg.ValueObj = std::move(json);
    return msg;
  }
  static brix::BrixMessage Command(std::string interface, std::string valueType) {
    brix::BrixMessage msg;
    msg.Interface = std::move(interface);
    msg.Service = "skelmor";
    msg.ValueType = std::move(valueType);
    msg.UID = "uid-1";
    msg.Source = "tester";
    return msg;
  }

  // Runs one command as the transport would; returns its reply, or nullptr when none was sent.
  const brix::BrixMessage* Send(const brix::BrixMessage& msg) {
    std::size_t before = sink.sent.size();
    api->onCommand("pt:j1/mt:cmd/rt:app/rn:skelmor/ad:1", brix::Address{},
                   std::make_shared<brix::BrixMessage>(msg), {});
    if (sink.sent.size() == before) return nullptr;
    return &sink.sent.back().reply;
  }

  // Sends `msg`, expecting no reply and exactly `problems` as its warning and error lines.
  void ExpectOnlyLogged(const brix::BrixMessage& msg, const std::vector<std::string>& problems) {
    logs.Clear();
    EXPECT_EQ(Send(msg), nullptr);
    EXPECT_EQ(Problems(), problems);
  }

  // Log lines at warning level and above (the fixture's own set-up lines left out).
  std::vector<std::string> Problems() const {
    std::vector<std::string> out;
    for (const auto& line : logs.Lines()) {
      if (line.starts_with("error ") || line.starts_with("warning ")) out.push_back(line);
    }
    return out;
  }

  skelmor::testing::TempDir workDir_{"skelmor-admin"};
  skelmor::testing::LogCapture logs;
  model::Configs configs;
  std::map<pipeline::IDt, std::shared_ptr<NiceMock<MockStorage>>> storages_;
  std::map<pipeline::IDt, std::shared_ptr<storage::DataStorage>> givenStorages_;
  std::unique_ptr<pipeline::Integration> integr;
  ReplyCapture sink;
  std::unique_ptr<AdminApi> api;
  std::optional<int> exitStatus;
};

inline std::map<std::string, std::string> StrMap(const brix::BrixMessage& msg) {
  auto value = msg.GetStrMapValue();
  return value.value_or(std::map<std::string, std::string>{});
}

}  // namespace skelmor::api::testing
