// The Admin API as the service runs it, for bus-level tests and the round-trip benchmark: a
// booted Integration whose process 1 collects into a real influxd, the Admin API on its own
// connection, and a client that sends commands over the broker and reads the replies.
//
// The broker, the site registry simulator and influxd are the caller's (test environments or
// the benchmark's own). Back-offs and start time-outs are shortened.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api/admin.hpp"
#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/sync_client.hpp"
#include "pipeline/integration.hpp"
#include "model/configs.hpp"
#include "support/child_process.hpp"

namespace skelmor::testing {

inline constexpr std::string_view kAdminCommandTopic = "pt:j1/mt:cmd/rt:app/rn:skelmor/ad:1";
inline constexpr std::string_view kAdminEventTopic = "pt:j1/mt:evt/rt:app/rn:skelmor/ad:1";
inline constexpr std::string_view kClientResponseTopic = "pt:j1/mt:rsp/rt:app/rn:admin_tester/ad:1";

class AdminApiStack {
 public:
  // Boots process 1 (autostarted, database `dbName` created under `profile`, its writer with
  // `writer`'s pauses) and starts the Admin API; ok() tells whether everything came up.
  AdminApiStack(const std::string& brokerUri, const std::string& influxUrl,
                const std::string& dbName, const std::string& profile = "optimized",
                pipeline::BatchWriterOptions writer = {})
      : dbName_(dbName) {
    failure_ = bringUp(brokerUri, influxUrl, profile, writer);
    ok_ = failure_.empty();
  }
  ~AdminApiStack() {
    if (sync) sync->Stop();
    if (client) client->Stop();
    if (integration) integration->Deinit();
    if (api) api->Stop();
  }

  bool ok() const { return ok_; }
  // What did not come up, when !ok().
  const std::string& failure() const { return failure_; }
  const std::string& dbName() const { return dbName_; }
  const std::filesystem::path& workDir() const { return work_.Path(); }

  // Sends `request` with "resp_to" set to the client's response topic and waits for the reply.
  brix::Result<brix::BrixMessagePtr> Request(
      brix::BrixMessage request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    request.ResponseToTopic = std::string(kClientResponseTopic);
    return sync->SendReqRespBrix(kAdminCommandTopic, kClientResponseTopic, request, timeout, false);
  }

  static void shortBackOff(brix::MqttTransport& transport) {
    transport.SetStartFailRetryCount(3);
    transport.SetConnectPauseUnit(std::chrono::milliseconds(10));
  }

  model::Configs configs;
  std::unique_ptr<pipeline::Integration> integration;
  std::unique_ptr<api::AdminApi> api;
  std::shared_ptr<brix::MqttTransport> client;
  std::unique_ptr<brix::SyncClient> sync;
  // The status the Admin API ended the program with (on its own task); kNoExit until then.
  static constexpr int kNoExit = -1;
  std::atomic<int> exitStatus{kNoExit};
  // Runs in place of the program's end after "cmd.skprocess.reset_to_default".
  std::function<void(int)> onExit;

 private:
  TempDir work_{"skelmor-admin-bus"};

  // Boots everything in order; the failure's description, or empty.
  std::string bringUp(const std::string& brokerUri, const std::string& influxUrl,
                      const std::string& profile, const pipeline::BatchWriterOptions& writer) {
    const auto& dir = work_.Path();
    std::filesystem::create_directories(dir / "data" / "proc");
    WriteFile(dir / "defaults" / "influxdb.json",
              "[{\"ID\":1,\"Name\":\"Default\",\"MqttBrokerAddr\":\"" + brokerUri +
                  "\",\"InfluxAddr\":\"" + influxUrl + "\",\"InfluxDB\":\"" + dbName_ +
                  "\",\"BatchMaxSize\":1000,\"SaveInterval\":1000,\"Autostart\":true,"
                  "\"InitDb\":true,\"Profile\":\"" +
                  profile +
                  "\",\"Filters\":[{\"ID\":1,\"IsAtomic\":true}],"
                  "\"Selectors\":[{\"ID\":1,\"Topic\":\"pt:j1/mt:evt/rt:dev/#\"}]}]");
    WriteFile(dir / "data" / "config.json",
              "{\"mqtt_server_uri\":\"" + brokerUri +
                  "\",\"log_level\":\"info\",\"disable_disk_monitor\":true}");
    WriteFile(dir / "defaults" / "config.json", "{\"log_level\":\"info\"}");
    configs = model::Configs((dir / "data" / "config.json").string(), dir.string());
    if (!configs.LoadFromFile()) return "config file";

    pipeline::IntegrationOptions options;
    options.process.transportSetup = shortBackOff;
    options.process.writer = writer;
    integration = pipeline::Integration::Boot(configs, std::move(options));
    if (!integration) return "the pipeline did not boot";
    api = std::make_unique<api::AdminApi>(
        *integration, configs,
        api::AdminApiOptions{.transportSetup = shortBackOff, .exit = [this](int s) {
                               exitStatus = s;
                               if (onExit) onExit(s);
                             }});
    if (auto started = api->Start(); !started) return "admin api: " + started.error().Text();

    auto created = brix::NewMqttTransport(brokerUri, "admin_tester", "", "", true, 1, 1, nullptr);
    if (!created) return "client: " + created.error().Text();
    client = std::move(*created);
    if (!client->Start(std::chrono::seconds(10))) return "client start";
    if (!client->Subscribe(kClientResponseTopic)) return "client subscribe";
    sync = brix::NewSyncClient(client);
    return {};
  }

  std::string dbName_;
  bool ok_ = false;
  std::string failure_;
};

// A command of service "skelmor" with a text map value.
inline brix::BrixMessage StrMapCommand(std::string interface,
                                       std::map<std::string, std::string> members) {
  return *brix::NewStrMapMessage(std::move(interface), "skelmor", std::move(members), std::nullopt,
                                 std::nullopt, nullptr);
}

// A command of service "skelmor" whose value is the given JSON object text.
inline brix::BrixMessage ObjectCommand(std::string interface, std::string json) {
  auto msg =
      brix::NewMessage(std::move(interface), "skelmor", "object",
                       nlohmann::ordered_json::parse(json), std::nullopt, std::nullopt, nullptr);
  return *msg;
}

}  // namespace skelmor::testing
