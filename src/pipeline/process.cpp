// Lifecycle of a collection process: creation, Init, Start, Stop, Configure, and its reports.
#include "pipeline/process.hpp"

#include <array>

#include "brixlib/log.hpp"
#include "brixlib/object_decoder.hpp"
#include "bus/bus_transport.hpp"
#include "storage/retention_naming.hpp"
#include "metadata/zent_store.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;

constexpr std::array<std::string_view, 7> kStateTexts = {
    kStateLoaded,  kStateStarting, kStateInitFailed,    kStateInitialized,
    kStateRunning, kStateStopped,  kStateLostConnection};

constexpr long kMinSaveIntervalMs = 1000;
constexpr long kDefaultBatchMaxSize = 1000;
// A steady stream is taken many messages per wake-up of the intake instead of one: each message
// waits at most this long more, far below the shortest save interval. Measured end to end at
// 4000 messages/s, the wake-ups of a 5 ms window still cost several percent of the service's CPU.
constexpr std::chrono::milliseconds kIntakeGatherWindow{20};

}  // namespace

Process::Process(ProcessConfig record, ProcessOptions settings)
    : id(record.ID),
      options(std::move(settings)),
      state(StateCode::Loaded),
      counters(std::make_shared<ProcessCounters>()),
      config(std::make_shared<const ProcessConfig>(std::move(record))),
      rawAggregator(options.aggregationInterval, options.republishInterval, options.aggregator) {}

std::unique_ptr<Process> NewProcess(ProcessConfig config, ProcessOptions options) {
  return std::make_unique<Process>(std::move(config), std::move(options));
}

Process::~Process() {
  std::shared_ptr<brix::MqttTransport> transport;
  {
    std::lock_guard lock(lifecycleMutex);
    ticker = {};  // stops and joins the flush task
    transport = mqttTransport;
  }
  // No message reaches onMessage after this.
  if (transport) transport->Stop();
  std::shared_ptr<BatchWriter> stopping;
  {
    std::lock_guard lock(writeMutex);
    stopping = std::move(writer);
  }
  if (stopping) stopping->Stop();
  aggregatorWorker = {};
  if (ownMetadataStore) (void)ownMetadataStore->Stop();
}

std::string_view Process::State() const {
  return kStateTexts[static_cast<std::size_t>(state.load())];
}

std::shared_ptr<const ProcessConfig> Process::configSnapshot() const {
  std::lock_guard lock(configMutex);
  return config;
}

void Process::replaceConfig(ProcessConfig record) {
  auto replacement = std::make_shared<const ProcessConfig>(std::move(record));
  std::lock_guard lock(configMutex);
  config = std::move(replacement);
}

ProcessConfig Process::Config() const { return *configSnapshot(); }

nlohmann::ordered_json Process::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ID"] = id;
  out["Config"] = brix::EncodeJson(MaskSecrets(*configSnapshot()));
  out["State"] = std::string(State());
  return out;
}

ProcessStats Process::Stats() const {
  const brix::TransportStats transport = counters->TransportTotals();
  const auto ms = [](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  return ProcessStats{
      .id = id,
      .name = configSnapshot()->Name,
      .state = std::string(State()),
      .received = transport.received,
      .filteredOut = counters->FilteredOut(),
      .decodeFailures = transport.decodeFailures,
      .transformErrors = counters->TransformErrors(),
      .pointsWritten = counters->PointsWritten(),
      .pointsAggregated = rawAggregator.InputAccepted(),
      .pointsDropped = {.queueOverflow = transport.dropped,
                        .aggregatorOverflow = rawAggregator.InputOverflows(),
                        .batchAttempts = counters->Dropped(DropReason::BatchAttempts),
                        .waitingBound = counters->Dropped(DropReason::WaitingBound),
                        .parseError = counters->Dropped(DropReason::ParseError),
                        .fieldTypeConflict = counters->Dropped(DropReason::FieldTypeConflict),
                        .missingPolicy = counters->Dropped(DropReason::MissingPolicy)},
      .batchesWritten = counters->BatchesWritten(),
      .lastWriteLatencyMs = ms(counters->LastWriteLatency()),
      .maxWriteLatencyMs = ms(counters->MaxWriteLatency()),
      .queueDepth = transport.queueDepth,
      .lastPointTime = counters->LastPointTime()};
}

std::shared_ptr<storage::DataStorage> Process::Storage() const {
  std::lock_guard lock(writeMutex);
  return storage;
}

void Process::SetMetadataStore(std::shared_ptr<metadata::MetadataStore> store) {
  std::lock_guard lock(configMutex);
  metadataStore = std::move(store);
}

std::shared_ptr<metadata::MetadataStore> Process::MetadataStore() const {
  std::lock_guard lock(configMutex);
  return metadataStore;
}

brix::Result<void> Process::Init() {
  std::lock_guard lock(lifecycleMutex);
  return initLocked();
}

brix::Result<void> Process::initLocked() {
  setState(StateCode::Starting);
  const auto record = configSnapshot();

  auto created = options.storageFactory(*record);
  if (!created) {
    setState(StateCode::InitFailed);
    return std::unexpected(created.error());
  }
  std::shared_ptr<storage::DataStorage> made = std::move(*created);
  std::shared_ptr<storage::DataStorage> previous;
  std::shared_ptr<BatchWriter> previousWriter;
  {
    std::lock_guard lock(writeMutex);
    previous = std::exchange(storage, made);
    previousWriter = std::exchange(writer, nullptr);
    batchPoints.reset();  // points not yet written are lost with a new Init
  }
  if (previousWriter) previousWriter->Stop();
  if (previous && previous != made) previous->Close();

  if (record->InitDb) {
    log::Info("<tsdb> Setting up database");
    if (auto initialised = made->InitDB(record->InfluxDB); !initialised) {
      log::Error("InfluxDB init err={}", initialised.error());
      setState(StateCode::InitFailed);
      return initialised;
    }
    log::Info("Setting up retention policies");
    if (record->Profile == storage::kProfileOptimized) {
      if (auto buckets = made->InitDefaultBuckets(); !buckets) {
        log::Error("<tsdb> InitDefaultBuckets err: {}", buckets.error());
      }
    } else {
      made->InitSimpleBuckets();
    }
  } else {
    log::Info("<tsdb> Database initialization is skipped.(turned off in config)");
  }

  {
    auto fresh = std::make_shared<BatchWriter>(
        id, made, [this](WriteOutcome outcome) { onWriteOutcome(outcome); }, options.writer,
        counters);
    std::lock_guard lock(writeMutex);
    batchPoints.emplace();
    writer = std::move(fresh);
  }
  for (std::string_view name : {storage::kGenRaw, storage::kGenDefault}) {
    if (auto batch = InitBatchPoint(name); !batch) {
      log::Error("<tsdb> Can't init batch points . Error: {}", batch.error());
    }
  }
  log::Info("<tsdb> DB initialization completed");

  const std::string clientID = bus::RandomClientID(bus::kProcessClientPrefix);
  log::Info("<tsdb> Initializing MQTT adapter clientID={}", clientID);
  // Intake only, nobody waits for a reply: throughput before latency. The options' step comes
  // after, so that it has the last word.
  brix::TransportSetup setup = [hook = options.transportSetup](brix::MqttTransport& t) {
    t.SetGatherWindow(kIntakeGatherWindow);
    t.SetNoDelay(false);
    if (hook) hook(t);
  };
  auto transport = bus::NewBusTransport(
      {record->MqttBrokerAddr, clientID, record->MqttBrokerUsername, record->MqttBrokerPassword,
       std::move(setup)},
      [](const brix::Error& err) { log::Fatal("Unrecoverable MQTT err: {}", err); });
  if (!transport) {
    log::Error("<tsdb> Can't create MQTT transport for process ID={} err: {}", id,
               transport.error());
    setState(StateCode::InitFailed);
    return std::unexpected(transport.error());
  }
  (*transport)
      ->SetMessageHandler([this](std::string_view topic, const brix::Address& address,
                                 const brix::BrixMessagePtr& message, std::string_view payload) {
        onMessage(topic, address, message, payload);
      });
  if (mqttTransport) mqttTransport->Stop();
  mqttTransport = std::move(*transport);
  transportStarted = false;
  counters->AttachTransport(mqttTransport);  // after the old one stopped: its totals are final

  changeState(StateCode::Starting, StateCode::Initialized);
  StartAggregatorWorker();
  log::Info("<tsdb> Process ID={} init state={}", id, State());
  return {};
}

brix::Result<void> Process::Start() {
  std::lock_guard lock(lifecycleMutex);
  return startLocked();
}

brix::Result<void> Process::startLocked() {
  log::Info("<tsdb> Starting process ID={}", id);
  const StateCode now = state.load();
  if (now == StateCode::Running || now == StateCode::Starting) {
    log::Info("<tsdb> Process ID={} already running or starting", id);
    return {};
  }
  if (now == StateCode::InitFailed || now == StateCode::Loaded || now == StateCode::Stopped) {
    if (auto initialised = initLocked(); !initialised) return initialised;
  }

  ProcessConfig record = Config();
  bool changed = false;
  if (record.SaveInterval < kMinSaveIntervalMs) {
    log::Warn("<tsdb> Save interval {}ms is too small set=1000ms", record.SaveInterval);
    record.SaveInterval = kMinSaveIntervalMs;
    changed = true;
  }
  if (record.BatchMaxSize == 0) {
    record.BatchMaxSize = kDefaultBatchMaxSize;
    changed = true;
  }
  const std::chrono::milliseconds period(record.SaveInterval);
  const auto selectors = record.Selectors;
  if (changed) replaceConfig(std::move(record));

  ticker = newFlushTask(period);

  if (auto started = mqttTransport->Start(options.mqttStartTimeout); !started) {
    log::Error("Error starting MQTT for process ID={}: {}", id, started.error());
    return started;
  }
  transportStarted = true;
  log::Info("Connected to broker from processID={}", id);
  if (selectors) {
    for (const Selector& selector : *selectors) {
      if (auto subscribed = mqttTransport->Subscribe(selector.Topic); !subscribed) {
        log::Error("Error subscribing to topic {} for process ID={}: {}", selector.Topic, id,
                   subscribed.error());
        return subscribed;
      }
    }
  }
  if (!MetadataStore()) {
    // A process on its own (not given the shared store) looks devices up over its own connection.
    std::shared_ptr<metadata::MetadataStore> store = metadata::NewZentMetadataStore(mqttTransport);
    ownMetadataStore = store;
    SetMetadataStore(store);
    if (auto started = store->Start(); !started) return started;
  }
  changeState(StateCode::Initialized, StateCode::Running);
  log::Info("<tsdb> Process ID={} started state=RUNNING ", id);
  return {};
}

brix::Result<void> Process::Stop() {
  std::lock_guard lock(lifecycleMutex);
  return stopLocked();
}

bool Process::hasTasksLocked() const {
  if (ticker.Running() || transportStarted || ownMetadataStore) return true;
  std::lock_guard lock(writeMutex);
  return writer != nullptr;
}

brix::Result<void> Process::stopLocked() {
  // A process whose storage is gone (LOST_CONNECTION) is the one an operator most needs to stop,
  // and an Init that failed late (INIT_FAILED) can leave the tasks of that Init or of an earlier
  // Start behind: both stop as a running process does.
  const StateCode now = state.load();
  const bool stoppable = now == StateCode::Running || now == StateCode::LostConnection ||
                         (now == StateCode::InitFailed && hasTasksLocked());
  if (!stoppable) return brix::Fail("process ID={} isn't running, nothing to stop", id);
  log::Info("<tsdb> Stopping process ID={}", id);
  ticker = {};
  std::shared_ptr<BatchWriter> stopping;
  std::shared_ptr<storage::DataStorage> closing;
  {
    std::lock_guard lock(writeMutex);
    stopping = std::exchange(writer, nullptr);
    closing = storage;
  }
  // Ends a retry pause at once; waiting batches are not written.
  if (stopping) stopping->Stop();
  if (closing) closing->Close();

  if (mqttTransport) {
    // A transport that this process never started (a state reached through writes alone) has
    // nothing to unsubscribe from.
    const auto selectors = configSnapshot()->Selectors;
    if (transportStarted && selectors) {
      for (const Selector& selector : *selectors) {
        if (auto unsubscribed = mqttTransport->Unsubscribe(selector.Topic); !unsubscribed) {
          log::Error("Error unsubscribing from topic {}: {}", selector.Topic, unsubscribed.error());
        }
      }
    }
    mqttTransport->Stop();
    transportStarted = false;
  }
  if (ownMetadataStore) {
    // A stopped store does not start again: the next Start makes a new one.
    (void)ownMetadataStore->Stop();
    if (MetadataStore() == ownMetadataStore) SetMetadataStore(nullptr);
    ownMetadataStore.reset();
  }
  setState(StateCode::Stopped);
  log::Info("<tsdb> Process ID={} stopped", id);
  return {};
}

brix::Result<void> Process::Configure(ProcessConfig record, bool restart) {
  log::Info("Config processID={} restart={}", record.ID, restart);
  std::lock_guard lock(lifecycleMutex);
  replaceConfig(std::move(record));
  if (!restart) return {};
  if (auto stopped = stopLocked(); !stopped) return stopped;
  return startLocked();
}

void Process::onWriteOutcome(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::Written:
      setState(StateCode::Running);
      break;
    case WriteOutcome::LostConnection:
      setState(StateCode::LostConnection);
      break;
    case WriteOutcome::Rejected:
      break;
  }
}

}  // namespace skelmor::pipeline
