/*
 * Owns the collection processes, their configuration records and the shared metadata store, and
 * carries them from start-up to shutdown. Boot loads the records, opens the metadata store through
 * the first record's broker, creates the processes and starts the disk monitor last. Adding,
 * removing, updating and resetting processes keep the running list and the saved records in step.
 * One mutex guards the process list, the records, the store pointers and the closed flag. Methods
 * copy or swap what they need under it and do slow work, such as stopping a process or connecting,
 * after releasing it.
 */
#include "pipeline/integration.hpp"

#include <algorithm>
#include <utility>

#include "brixlib/log.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "bus/bus_transport.hpp"
#include "metadata/zent_store.hpp"
#include "model/configs.hpp"
#include "pipeline/batch_spool.hpp"
#include "utils/utils.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;

constexpr double kBytesPerMb = 1024.0 * 1024.0;

// Where the spools of the processes live in the work directory.
std::string SpoolDirectory(const std::string& workDir) {
  return (std::filesystem::path(workDir) / "data" / "spool").lexically_normal().string();
}

// The options with every process's bus connection cancelled by the stop request as well, and
// every spool told when the disk monitor stops collection.
IntegrationOptions prepared(IntegrationOptions options,
                            std::shared_ptr<const std::atomic<bool>> collectionStopped) {
  options.process.spool.collectionStopped = std::move(collectionStopped);
  // A token that can never be stopped needs no hook, so the caller's transport setup is kept as it
  // came.
  if (!options.stop.stop_possible()) return options;
  options.process.transportSetup =
      brix::CancelStartOn(options.stop, std::move(options.process.transportSetup));
  return options;
}

}  // namespace

// A null result means start-up failed. A stop request instead gives back the partly started
// object, so the caller must not take a non-null result as proof that processes are running.
std::unique_ptr<Integration> Integration::Boot(model::Configs& configs,
                                               IntegrationOptions options) {
  log::Info("<tsdb> InfluxDB integration");
  if (configs.WorkDirectory.empty()) {
    log::Error("<tsdb> Config path path is not defined");
    return nullptr;
  }
  // Zero counts as not set. The default is written into the caller's configs, not just used here.
  if (configs.DiskMonitorShutdownLimit == 0) {
    configs.DiskMonitorShutdownLimit = model::kDefaultDiskMonitorShutdownLimit;
  }
  // Has to come before the options are moved into the constructor. The limit may be a fraction:
  // 0.5 gives 524288 bytes. At 0 or below, the spool options stay as the caller passed them.
  if (configs.SpoolMaxMb > 0) {
    options.process.spool.maxBytes = static_cast<std::uint64_t>(configs.SpoolMaxMb * kBytesPerMb);
    options.process.spool.directory = SpoolDirectory(configs.WorkDirectory);
    log::Info("<tsdb> Spooling up to {} bytes per process in {}", options.process.spool.maxBytes,
              options.process.spool.directory);
  }
  auto integration =
      std::make_unique<Integration>(configs.WorkDirectory, configs.DiskMonitorShutdownLimit,
                                    configs.DisableDiskMonitor, std::move(options));
  integration->Init();
  if (auto loaded = integration->LoadConfig(); !loaded) {
    log::Error("Load config error: {}", loaded.error());
    return nullptr;
  }
  if (integration->stopRequested()) return integration;
  log::Info("<tsdb> Initializing processes");
  if (auto initialized = integration->InitProcesses(); !initialized) {
    // Cut short by a stop request: not a failure, and the caller stops what was started.
    if (integration->stopRequested()) return integration;
    log::Error("Init process err: {}", initialized.error());
    // The destructor stops what was started: the caller ends the service anyway, and the
    // connections should not linger through its pause.
    return nullptr;
  }
  if (integration->stopRequested()) return integration;
  if (!integration->DisableDiskMonitor()) integration->StartDiskMonitor();
  return integration;
}

// prepared() reads collectionStopped_, so that member must be declared before options_: members
// are initialised in declaration order, not in the order written here.
Integration::Integration(std::string workDir, double diskMonitorShutdownLimit,
                         bool disableDiskMonitor, IntegrationOptions options)
    : workDir_(std::move(workDir)),
      diskMonitorShutdownLimit_(diskMonitorShutdownLimit),
      disableDiskMonitor_(disableDiskMonitor),
      options_(prepared(std::move(options), collectionStopped_)) {}

Integration::~Integration() { Deinit(); }

// The copied entries share ownership of their processes, so a caller can stop or query them
// without the lock even while another thread removes them from the list.
std::vector<Integration::Entry> Integration::snapshot() const {
  std::lock_guard lock(listMutex_);
  return processes_;
}

std::vector<std::shared_ptr<Process>> Integration::Processes() const {
  std::vector<std::shared_ptr<Process>> out;
  for (Entry& entry : snapshot()) out.push_back(std::move(entry.process));
  return out;
}

std::shared_ptr<Process> Integration::GetProcessByID(IDt id) const {
  // By the record's ID, which UpdateProcConfig may have changed, not the ID the process was
  // created with.
  for (Entry& entry : snapshot()) {
    // Moves out of the snapshot's own copy; the entry in processes_ keeps its pointer.
    if (entry.process->Config().ID == id) return std::move(entry.process);
  }
  return nullptr;
}

std::shared_ptr<metadata::MetadataStore> Integration::MetadataStore() const {
  std::lock_guard lock(listMutex_);
  return metadataStore_;
}

brix::Result<void> Integration::InitProcesses() { return initProcesses(std::nullopt); }

// Works on a copy of the records and stops at the first failure. Processes created before it stay
// in the list, where Deinit can still stop them.
brix::Result<void> Integration::initProcesses(
    std::optional<std::chrono::milliseconds> connectLimit) {
  std::vector<ProcessConfig> records;
  {
    std::lock_guard lock(listMutex_);
    if (processConfigs_) records = *processConfigs_;
  }
  // An empty list has no first record whose broker the metadata store could use.
  if (records.empty()) return brix::Fail("process not configured");

  // Must precede the loop, because createProcess hands the current store to each new process.
  if (auto opened = openMetadataStore(records.front(), connectLimit); !opened) return opened;

  std::string hubSiteId;
  bool hubSiteIdRead = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    ProcessConfig& record = records[i];
    if (record.SiteId.empty()) {
      // The hub file is read at most once, and only if some record lacks a site ID. The flag, not
      // the text, remembers the read, so an empty result is not read again.
      if (!hubSiteIdRead) {
        hubSiteId = utils::GetNhSiteId(options_.hubInfoPath);
        hubSiteIdRead = true;
      }
      record.SiteId = hubSiteId;
      std::lock_guard lock(listMutex_);
      // The lock was free since the records were copied and the list may have shrunk, hence the
      // bounds check.
      if (processConfigs_ && i < processConfigs_->size()) (*processConfigs_)[i].SiteId = hubSiteId;
    }
    log::Info("<vmeta> Site id = {}", record.SiteId);
    // Lets a stop request take effect between two processes. The error only ends the loop: Boot
    // sees the request and does not treat it as a failure.
    if (stopRequested()) return brix::Fail("start-up stopped");
    if (auto created = createProcess(&record, true); !created) return created;
  }
  return {};
}

brix::Result<void> Integration::openMetadataStore(
    const ProcessConfig& first, std::optional<std::chrono::milliseconds> connectLimit) {
  // A reset opens a new connection: the previous one goes first, so the service never keeps
  // two registry clients answering notifications.
  closeMetadataStore();

  const std::string clientID = bus::RandomClientID(bus::kMetadataClientPrefix);
  brix::TransportSetup limitStart;
  // Only a reset passes a limit. At boot the setup stays empty and just the stop request is added
  // to it below.
  if (connectLimit) {
    limitStart = [limit = *connectLimit](brix::MqttTransport& t) { t.SetStartTimeLimit(limit); };
  }
  auto created = bus::NewBusTransport(
      {first.MqttBrokerAddr, clientID, first.MqttBrokerUsername, first.MqttBrokerPassword,
       brix::CancelStartOn(options_.stop, std::move(limitStart))},
      bus::FatalNamingClient(clientID));
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<brix::MqttTransport> transport = std::move(*created);
  if (auto started = transport->Start(options_.brokerStartTimeout); !started) return started;
  log::Info("Connected to broker ID={}", clientID);

  std::shared_ptr<metadata::ZentMetadataStore> store =
      metadata::NewZentMetadataStore(transport, options_.registryOptions);
  bool closed = false;
  {
    std::lock_guard lock(listMutex_);
    // Reading the flag and publishing the pointers under one hold leaves no gap: either Deinit
    // finds the connection and closes it, or this call sees closed_ and closes it itself.
    closed = closed_;
    if (!closed) {
      metadataStore_ = store;
      metadataTransport_ = transport;
    }
  }
  if (closed) {  // Deinit ran meanwhile: nothing would close this connection
    transport->Stop();
    return brix::Fail("integration is stopped");
  }
  // Collection starts without the site: readings are stored without device tags until it is
  // loaded, rather than not at all while the hub core service is down or late.
  store->StartInBackground([](const brix::Error& err) {
    log::Error("<boot> The process failed to connect to Meta Store err={}", err);
  });
  return {};
}

// Empties both members under the lock and stops them outside it, so a second call finds null and
// does nothing. The store stops before the transport it talks through.
void Integration::closeMetadataStore() {
  std::shared_ptr<metadata::MetadataStore> store;
  std::shared_ptr<brix::MqttTransport> transport;
  {
    std::lock_guard lock(listMutex_);
    store = std::exchange(metadataStore_, nullptr);
    transport = std::exchange(metadataTransport_, nullptr);
  }
  if (store) (void)store->Stop();  // never fails
  if (transport) transport->Stop();
}

brix::Result<void> Integration::InitNewProcess(const ProcessConfig* config) {
  return createProcess(config, false);
}

// Shared by start-up and AddProcess; tracksList is only recorded in the process's entry, true for
// those made from the record list at start-up or reset.
brix::Result<void> Integration::createProcess(const ProcessConfig* config, bool tracksList) {
  if (!config) return brix::Fail("process config is nil");
  ProcessConfig record = *config;
  // Set on the local copy: the process runs with "optimized" while the stored record keeps its
  // empty profile.
  if (record.Profile.empty()) record.Profile = "optimized";

  auto process = std::shared_ptr<Process>(NewProcess(record, options_.process));
  process->SetMetadataStore(MetadataStore());
  {
    std::lock_guard lock(listMutex_);
    if (closed_) return brix::Fail("integration is stopped");
    // Listed before Init and Start, so a process that fails in either can still be found by ID,
    // reconfigured or removed.
    processes_.push_back(Entry{process, tracksList});
  }
  log::Info("<boot> Create process ID={} config={}", record.ID, record);  // passwords masked

  // Without autostart the process exists in the list but is neither initialised nor started, and
  // that counts as success.
  if (!record.Autostart) return {};
  if (auto initialized = process->Init(); !initialized) {
    return brix::Fail(brix::Error::Wrap(initialized.error(), "init process ID={} err", record.ID));
  }
  log::Info("<boot> Process ID={} initialized", record.ID);
  if (auto started = process->Start(); !started) {
    return brix::Fail(brix::Error::Wrap(started.error(), "start process ID={} err", record.ID));
  }
  log::Info("<boot> Process ID={} started", record.ID);
  return {};
}

// Without a config, the first default record is used under a newly drawn ID; a given config keeps
// the ID it brings. The returned ID is 0 only when the defaults gave no record, or when the given
// config itself has ID 0.
AddedProcess Integration::AddProcess(std::optional<ProcessConfig> config) {
  ProcessConfig record;
  const bool fromDefaults = !config;
  if (fromDefaults) {
    auto defaults = GetDefaultIntegrConfig(workDir_);
    if (!defaults) {
      return {0, brix::Fail(brix::Error::Wrap(defaults.error(), "loading default config err"))};
    }
    if (defaults->empty()) return {0, brix::Fail("no default process config")};
    record = std::move(defaults->front());
    // Makes createProcess return before Init, so a process made from defaults waits to be started.
    record.Autostart = false;
  } else {
    record = std::move(*config);
  }
  {
    // The new ID and the append under one hold, so two adds never draw the same ID.
    std::lock_guard lock(listMutex_);
    if (!processConfigs_) processConfigs_.emplace();
    if (fromDefaults) record.ID = GetNewID(*processConfigs_);
    processConfigs_->push_back(record);
  }
  if (fromDefaults) log::Info("<tsdb> Adding new process ID={}", record.ID);
  // A failed save is only logged, and the process is created all the same.
  if (auto saved = SaveConfigs(); !saved) log::Error("Error saving config err: {}", saved.error());
  // The ID is returned even if creation fails, since the record is already in the list by then.
  return {record.ID, InitNewProcess(&record)};
}

// Removal goes through even when the stop fails; that error is returned at the end. With an
// unknown ID there is nothing to stop, but a record and spool files under that ID are still
// removed.
brix::Result<void> Integration::RemoveProcess(IDt id) {
  std::shared_ptr<Process> process = GetProcessByID(id);
  brix::Result<void> stopped;
  if (process) stopped = process->Stop();
  {
    std::lock_guard lock(listMutex_);
    // Matched by pointer, so the entry removed is the very process that was stopped above.
    std::erase_if(processes_, [&](const Entry& e) { return e.process == process; });
    if (processConfigs_) {
      auto it = std::find_if(processConfigs_->begin(), processConfigs_->end(),
                             [id](const ProcessConfig& c) { return c.ID == id; });
      if (it != processConfigs_->end()) processConfigs_->erase(it);
    }
  }
  if (auto saved = SaveConfigs(); !saved) log::Error("Error saving config err: {}", saved.error());
  // Also when spooling is off now: a spool left from a run with it on must not outlive its process.
  RemoveSpoolFiles(SpoolDirectory(workDir_), id);
  return stopped;
}

brix::Result<void> Integration::UpdateProcConfig(IDt id, const ProcessConfig& config,
                                                 bool restart) {
  std::shared_ptr<Process> process = GetProcessByID(id);
  if (!process) return brix::Fail("process ID={} not found", id);
  // The process takes the new settings first; if it refuses them, the list and the saved file stay
  // unchanged.
  if (auto configured = process->Configure(config, restart); !configured) return configured;
  {
    std::lock_guard lock(listMutex_);
    if (processConfigs_) {
      auto it = std::find_if(processConfigs_->begin(), processConfigs_->end(),
                             [id](const ProcessConfig& c) { return c.ID == id; });
      // Looked up by the old ID but replaced whole, so the record's ID becomes the one in the new
      // config.
      if (it != processConfigs_->end()) *it = config;
    }
  }
  return SaveConfigs();
}

// Tears everything down before building it up again: stop and drop the processes, replace the
// records with the defaults, save, reload, then create the processes. A failure midway returns
// with the old processes already gone.
brix::Result<void> Integration::ResetConfigsToDefault() {
  log::Info("Reseting configs to default");
  for (const Entry& entry : snapshot()) {
    if (auto stopped = entry.process->Stop(); !stopped) {
      log::Error("Reset configs stop process ID={} err: {}", entry.process->ID(), stopped.error());
    }
  }
  std::vector<Entry> dropped;  // destroyed outside the lock: a process's end stops its tasks
  {
    std::lock_guard lock(listMutex_);
    dropped.swap(processes_);
  }
  // Releases the list's hold on the old processes here, before new ones are made for the default
  // records.
  dropped.clear();

  auto defaults = GetDefaultIntegrConfig(workDir_);
  {
    std::lock_guard lock(listMutex_);
    // If the defaults cannot be read the records become absent, not empty, and the error is
    // returned just below.
    processConfigs_ = defaults ? std::optional(*defaults) : std::nullopt;
  }
  if (!defaults) return std::unexpected(defaults.error());
  if (auto saved = SaveConfigs(); !saved) {
    log::Error("<vmeta> Error while saving the config:{}", saved.error());
    return saved;
  }
  if (auto loaded = LoadConfig(); !loaded) return loaded;
  return initProcesses(options_.resetConnectLimit);
}

// Replaces a monitor from an earlier call after stopping it. The callback captures this, so the
// monitor has to be stopped before the object goes, which Deinit does.
void Integration::StartDiskMonitor() {
  if (diskMonitor_) diskMonitor_->Stop();
  diskMonitor_ =
      std::make_unique<DiskMonitor>(DiskMonitor::Settings{.limitPercent = diskMonitorShutdownLimit_,
                                                          .period = options_.diskMonitorPeriod,
                                                          .path = options_.diskMonitorPath,
                                                          .probe = options_.diskUsage},
                                    [this] { stopAllForLowDisk(); });
  diskMonitor_->Start();
}

// Runs on the timer thread as the monitor's callback, so it must not stop diskMonitor_, which
// would wait for the very check that is calling. The processes stay in the list and the broker
// connection of the metadata store stays open until Deinit or a reset.
void Integration::stopAllForLowDisk() {
  // Before the stops: the batches they leave are dropped, not written to the full disk.
  collectionStopped_->store(true);
  for (const Entry& entry : snapshot()) {
    // An error is logged and the loop goes on, so one process that fails to stop does not keep the
    // rest running.
    if (auto stopped = entry.process->Stop(); !stopped) {
      log::Error("Error stopping process ID={}: {}", entry.process->ID(), stopped.error());
    }
  }
  if (auto store = MetadataStore()) {
    if (auto stopped = store->Stop(); !stopped) {
      log::Error("Error stopping metadata store: {}", stopped.error());
    }
  }
}

// Runs its body once; the destructor's call after an explicit one returns at once. Setting closed_
// first makes createProcess and openMetadataStore refuse anything new while the shutdown is under
// way.
void Integration::Deinit() {
  {
    std::lock_guard lock(listMutex_);
    if (closed_) return;
    closed_ = true;
  }
  // The monitor ends first, so it never stops processes beside the shutdown.
  if (diskMonitor_) diskMonitor_->Stop();
  for (const Entry& entry : snapshot()) {
    if (auto stopped = entry.process->Stop(); !stopped) {
      log::Error("Deinit stop process ID={} err: {}", entry.process->ID(), stopped.error());
    }
  }
  // Comes after the processes, which were given this store for their lookups and may use it until
  // they have stopped.
  closeMetadataStore();
}

}  // namespace skelmor::pipeline
