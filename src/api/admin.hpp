// The Admin API: the service's command interface on the bus.
//
// It keeps a bus connection of its own ("sk_api_<n>"), subscribed to
// pt:j1/mt:cmd/rt:app/rn:skelmor/ad:1, and answers BRIX commands addressed to the service
// "skelmor": process management, the log level, the app manifest, database queries and
// maintenance, energy peaks and gaps. Replies go to the request's "resp_to" topic, or to
// pt:j1/mt:evt/rt:app/rn:skelmor/ad:1 without one.
//
// Trust: whoever may publish on the command topic may run any database statement on the
// processes' databases and change, stop or delete processes; the broker's access control is
// what limits that topic to the hub's own services.
//
// Threads: Start and Stop on the main thread; every command on the transport's incoming task,
// one at a time (onCommand). The Admin API holds no lock of its own: it borrows the Integration,
// whose operations lock themselves, and it is the only writer of `configs` after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "api/dispatch.hpp"
#include "api/reply_sink.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "model/configs.hpp"
#include "pipeline/integration.hpp"
#include "pipeline/process_stats.hpp"
#include "storage/query_storage.hpp"

namespace skelmor::api {

struct AdminApiOptions {
  // The transport's start time-out.
  std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
  // Called on the new transport before it is started (tests shorten its back-off).
  std::function<void(brix::MqttTransport&)> transportSetup;
  // Ends the program after "cmd.skprocess.reset_to_default": by default at once, with no
  // further shutdown step. Tests replace it.
  std::function<void(int status)> exit;
};

// The value of the reply kStatsReport (api/protocol/report_keys.hpp): {"uptime_s", "rss_kb",
// "processes": [ToJson(ProcessStats)...]}, the processes ordered by id.
nlohmann::ordered_json StatsReport(std::uint64_t uptimeSeconds, std::uint64_t rssKiB,
                                   std::vector<pipeline::ProcessStats> processes);

// A process and the queries of its last initialisation's storage (storage::QueriesOf: a back end
// without queries answers as storage::NoQueryStorage does).
struct ProcAndStorage {
  std::shared_ptr<pipeline::Process> process;
  std::shared_ptr<storage::QueryStorage> storage;
};

class AdminApi {
 public:
  // Borrows both; they must outlive the Admin API.
  AdminApi(pipeline::Integration& integr, model::Configs& configs, AdminApiOptions options = {});
  ~AdminApi();
  AdminApi(const AdminApi&) = delete;
  AdminApi& operator=(const AdminApi&) = delete;

  // Connects with the broker settings of `configs`, installs onCommand and subscribes to the
  // command topic. Returns the connect or subscribe error.
  [[nodiscard]] brix::Result<void> Start();
  // Stops the transport when Start created one.
  void Stop();

  // The transport's message handler; uses only the message. Public so that tests drive the
  // commands without a broker (see UseReplySinkForTest).
  void onCommand(std::string_view topic, const brix::Address& address,
                 const brix::BrixMessagePtr& message, std::string_view payload);

  // The first process whose record's ID is `id`, and its storage. Logs
  // "Can't find process id=<id> " and fails with "unknown process", or logs
  // "Storage is not initialized" and fails with "nil storage".
  [[nodiscard]] brix::Result<ProcAndStorage> getProcAndStorageByProcId(std::int64_t id) const;

  // Replies go to `sink` instead of the bus; `sink` must outlive the Admin API.
  void UseReplySinkForTest(ReplySink& sink) { dispatcher_.SetReplySink(sink); }

 private:
  using Request = brix::BrixMessage;
  using Reply = brix::BrixMessagePtr;

  void registerCommands();
  // getProcAndStorageByProcId, then "Failed to get process and storage by procId err:<error>".
  [[nodiscard]] brix::Result<ProcAndStorage> findStorageOrLog(std::int64_t id) const;

  // Processes, log level and manifest (process_commands.cpp, service_commands.cpp).
  Reply handleAddProcess(const Request& request);
  Reply handleCtrlProcess(const Request& request);
  Reply handleGetProcessList(const Request& request);
  Reply handleUpdateProcConfig(const Request& request);
  Reply handleResetToDefault(const Request& request);
  Reply handleSetLogLevel(const Request& request);
  Reply handleGetManifest(const Request& request);
  Reply handleGetConfigs(const Request& request);

  // The counters of the service and its processes (stats_command.cpp).
  Reply handleGetStats(const Request& request);

  // Queries (query_commands.cpp).
  Reply handleQuery(const Request& request);
  Reply handleGetDataPoints(const Request& request);
  Reply handleGetEnergyDataPoints(const Request& request);
  Reply handleGetMeasurements(const Request& request);
  Reply handleGetRetentionPolicies(const Request& request);

  // Database maintenance and direct writes (maintenance_commands.cpp).
  Reply handleAddRetentionPolicy(const Request& request);
  Reply handleUpdateRetentionPolicy(const Request& request);
  Reply handleDeleteObject(const Request& request);
  Reply handleWriteDataPoints(const Request& request);

  pipeline::Integration& integr;
  std::unique_ptr<brix::MqttTransport> mqt;  // created by Start
  model::Configs& configs;
  const AdminApiOptions options_;
  NoReplySink noReplies_;
  std::unique_ptr<TransportReplySink> busReplies_;  // over mqt, once started
  CommandDispatcher dispatcher_{noReplies_};
};

}  // namespace skelmor::api
