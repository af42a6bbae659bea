// The Integration: owner of every collection process, of their configuration file and of the
// metadata store they share.
//
// At boot it loads data/proc/influxdb.json under the work directory (creating it from
// defaults/influxdb.json when missing), opens one bus connection for the device metadata store,
// creates a Process per record and starts those marked Autostart, then starts the disk monitor.
// While the service runs, the Admin API adds, removes, reconfigures and resets processes through
// it; each change is saved to the file. Deinit stops everything at shutdown.
//
// Threads: Boot and Deinit run on the main thread; the changing operations and the lookups on
// the Admin API's command task; the disk monitor stops all processes from its own task. Every
// public operation is safe from any of them. Locks, never two at once, and no process I/O under
// either of them:
//   listMutex_        processes_, processConfigs_, metadataStore_, metadataTransport_, closed_
//   configSaveMutex_  the file write, and savedVersion_
// A process's own operations (Init, Start, Stop, Configure) run outside both locks on a snapshot
// of the list; the Process serialises them itself.
//
// Processes are handed out as shared_ptr: one removed or reset away while the Admin API still
// holds it stays alive until the last holder lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brixlib/error.hpp"
#include "brixlib/sitebrix/api_client.hpp"
#include "pipeline/disk_monitor.hpp"
#include "pipeline/process.hpp"
#include "pipeline/process_config.hpp"
#include "utils/utils.hpp"

namespace brix {
class MqttTransport;
}
namespace skelmor::model {
struct Configs;
}

namespace skelmor::pipeline {

// Settings that are not part of any configuration file; the defaults are the service's.
struct IntegrationOptions {
  // Given to every process created (storage factory, clock, writer pauses, ...).
  ProcessOptions process;
  // The disk monitor: its period, the file system it watches and how it reads the usage.
  std::chrono::milliseconds diskMonitorPeriod = std::chrono::seconds(60);
  std::string diskMonitorPath = "/";
  DiskUsageProbe diskUsage = ReadDiskUsage;
  // Start time-out of the metadata store's bus connection.
  std::chrono::milliseconds brokerStartTimeout = std::chrono::seconds(10);
  // The metadata store's site registry requests (time-out, reload pause).
  brix::sitebrix::ApiClientOptions registryOptions;
  // The hub information file that gives an empty SiteId its value.
  std::string hubInfoPath{utils::kHubInfoPath};
  // A stop request (the service is told to stop) ends start-up: the bus connections' waits for
  // their broker are cut short and no further process is created or started.
  std::stop_token stop;
  // How long a reset to the defaults tries to open the metadata store's bus connection. The
  // service ends right after a reset, so a broker that is missing or does not answer must not
  // hold the reset for the several minutes of the connection's full back-off.
  std::chrono::milliseconds resetConnectLimit = std::chrono::seconds(8);
};

// What AddProcess yields: the new process's ID (0 when the defaults could not be loaded) and the
// outcome of creating it. The ID is valid even when creating the process failed.
struct AddedProcess {
  IDt ID = 0;
  brix::Result<void> status;
};

class Integration {
 public:
  // Names the configuration file and its defaults file.
  static constexpr std::string_view kName = kIntegrationName;

  // Start-up entry. Sets configs.DiskMonitorShutdownLimit to 85 when it is 0, gives every
  // process a spool of configs.SpoolMaxMb MiB in workDir/data/spool when that is above 0, creates
  // the Integration, loads or creates the file, creates and starts the processes, starts the disk
  // monitor unless disabled. The site is loaded in the background: a hub core service that is
  // down or late holds up neither the boot nor collection. nullptr on failure (the cause is
  // logged); processes already started stay as they are, and the caller ends the service. After
  // a stop request (options.stop) it returns at once what it has, for the caller to Deinit.
  [[nodiscard]] static std::unique_ptr<Integration> Boot(model::Configs& configs,
                                                         IntegrationOptions options = {});

  // A stopped Integration over `workDir`; Boot is the usual way to get one.
  Integration(std::string workDir, double diskMonitorShutdownLimit, bool disableDiskMonitor,
              IntegrationOptions options = {});
  // Deinit when it has not run.
  ~Integration();
  Integration(const Integration&) = delete;
  Integration& operator=(const Integration&) = delete;

  // Sets the file path: workDir/data/proc/influxdb.json.
  void Init();

  // Reads the file into the record list. A missing file is created from the defaults (the list
  // stays absent, and the file holds null, when the defaults cannot be loaded). A file that
  // cannot be read or decoded is an error and leaves the list as it was.
  [[nodiscard]] brix::Result<void> LoadConfig();
  // Writes the list to the file (compact JSON, null when absent), owner-only, through a
  // temporary file renamed over it. Success without writing when no path is set.
  [[nodiscard]] brix::Result<void> SaveConfigs();

  // Opens the metadata store's bus connection with the first record's broker settings (closing
  // a previous store and connection first), starts the store (its site loads in the background,
  // and each round of five attempts that fails logs "<boot> The process failed to connect to
  // Meta Store err=..."), then creates a process for every record in order and starts those
  // marked Autostart; the first failure ends the walk. "process not configured" for an absent or
  // empty list; "start-up stopped" after a stop request.
  [[nodiscard]] brix::Result<void> InitProcesses();
  // Creates a process for `config` with the shared metadata store, appends it and, when
  // Autostart, initialises and starts it. "process config is nil" for nullptr. A process created
  // from a list record keeps that record current: what the process changes in its record is
  // saved with the list.
  [[nodiscard]] brix::Result<void> InitNewProcess(const ProcessConfig* config);

  // Adds a process: from `config`, or, without one, from the first default record with a new ID
  // and Autostart false ("no default process config" when the defaults list is empty). The record
  // is appended and saved (a save failure is logged and the change stays), then created.
  [[nodiscard]] AddedProcess AddProcess(std::optional<ProcessConfig> config = std::nullopt);
  // Stops the first process with `id` and removes it, removes the first record with `id`, saves.
  // Returns the Stop result: success when no process had the ID, "process ID=<id> isn't running,
  // nothing to stop" for a process that was not running (it is removed all the same).
  [[nodiscard]] brix::Result<void> RemoveProcess(IDt id);
  // Configure(config, restart) on the process with `id`, then replaces the first record with
  // `id` and saves. "process ID=<id> not found" without such a process; a Configure error leaves
  // the list unchanged.
  [[nodiscard]] brix::Result<void> UpdateProcConfig(IDt id, const ProcessConfig& config,
                                                    bool restart);
  // Stops and drops every process, replaces the list by the defaults, saves, reloads the file and
  // creates the default processes on a new metadata store connection, which it tries to open for
  // at most resetConnectLimit.
  [[nodiscard]] brix::Result<void> ResetConfigsToDefault();

  // The first process in list order whose record's ID equals `id`, or nullptr.
  std::shared_ptr<Process> GetProcessByID(IDt id) const;
  // The processes in creation order, at this moment.
  std::vector<std::shared_ptr<Process>> Processes() const;
  // The record list, at this moment (absent when the file held null).
  std::optional<std::vector<ProcessConfig>> ProcessConfigs() const;

  // Shutdown: ends the disk monitor, stops every process (failures logged), stops the metadata
  // store and its connection. Afterwards no process or store is created any more ("integration
  // is stopped"); pending batches are not written (with a spool they are spooled); the file is
  // not saved. Repeating it does nothing.
  void Deinit();

  // (Re)starts the disk monitor with the configured limit and period.
  void StartDiskMonitor();

  const std::filesystem::path& StoreFullPath() const { return storeFullPath_; }
  double DiskMonitorShutdownLimit() const { return diskMonitorShutdownLimit_; }
  bool DisableDiskMonitor() const { return disableDiskMonitor_; }
  // The shared metadata store, nullptr before InitProcesses.
  std::shared_ptr<metadata::MetadataStore> MetadataStore() const;

 private:
  struct Entry {
    std::shared_ptr<Process> process;
    bool tracksListRecord;  // created from the list: its record changes are saved with the list
  };

  std::vector<Entry> snapshot() const;
  // The list as it is saved: the current records of processes created from it folded in (read
  // from the processes outside listMutex_). `version` numbers the copies in the order taken.
  std::optional<std::vector<ProcessConfig>> currentList(std::uint64_t* version = nullptr) const;
  [[nodiscard]] brix::Result<void> createProcess(const ProcessConfig* config, bool tracksList);
  // InitProcesses, the metadata store's connection tried for at most `connectLimit` when given.
  [[nodiscard]] brix::Result<void> initProcesses(
      std::optional<std::chrono::milliseconds> connectLimit);
  // Closes a previous store and its connection, then opens and starts a new one.
  [[nodiscard]] brix::Result<void> openMetadataStore(
      const ProcessConfig& first, std::optional<std::chrono::milliseconds> connectLimit);
  bool stopRequested() const { return options_.stop.stop_requested(); }
  // Takes the store and its connection out of the Integration and stops both.
  void closeMetadataStore();
  // The disk monitor's action: stops every process and the metadata store; nothing is spooled
  // from then on.
  void stopAllForLowDisk();

  const std::string workDir_;
  const double diskMonitorShutdownLimit_;
  const bool disableDiskMonitor_;
  // Set by the disk monitor's stop; every process's spool reads it.
  const std::shared_ptr<std::atomic<bool>> collectionStopped_ =
      std::make_shared<std::atomic<bool>>(false);
  const IntegrationOptions options_;
  std::filesystem::path storeFullPath_;  // set by Init, read-only afterwards

  mutable std::mutex listMutex_;
  std::vector<Entry> processes_;                              // guarded by listMutex_
  std::optional<std::vector<ProcessConfig>> processConfigs_;  // guarded by listMutex_
  std::shared_ptr<metadata::MetadataStore> metadataStore_;    // guarded by listMutex_
  std::shared_ptr<brix::MqttTransport> metadataTransport_;    // guarded by listMutex_
  mutable std::uint64_t listVersion_ = 0;                     // guarded by listMutex_
  bool closed_ = false;                                       // guarded by listMutex_

  std::mutex configSaveMutex_;
  std::uint64_t savedVersion_ = 0;  // guarded by configSaveMutex_: an older list never wins

  std::unique_ptr<DiskMonitor> diskMonitor_;  // Boot and Deinit (main thread) only
};

}  // namespace skelmor::pipeline
