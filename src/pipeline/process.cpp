// A collection process: creation, Init, Start, Stop, Configure, its reports, the entry points
// for points and its timer.
#include "pipeline/process.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "brixlib/log.hpp"
#include "brixlib/object_decoder.hpp"
#include "bus/bus_transport.hpp"
#include "metadata/zent_store.hpp"
#include "pipeline/aggregation/fault_guard.hpp"
#include "storage/mapping.hpp"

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

// The first due time after `now` in the rhythm of `due` and `period`: a tick that came late skips
// what it missed instead of bunching.
std::chrono::steady_clock::time_point nextDue(std::chrono::steady_clock::time_point due,
                                              std::chrono::nanoseconds period,
                                              std::chrono::steady_clock::time_point now) {
  if (period <= std::chrono::nanoseconds::zero()) return now;
  return due + period * ((now - due) / period + 1);
}

}  // namespace

std::chrono::nanoseconds TimerPeriod(std::chrono::nanoseconds flushPeriod,
                                     std::chrono::nanoseconds aggregationInterval) {
  if (flushPeriod <= std::chrono::nanoseconds::zero()) return aggregationInterval;
  const std::chrono::nanoseconds common(std::gcd(flushPeriod.count(), aggregationInterval.count()));
  const std::chrono::nanoseconds shorter = std::min(flushPeriod, aggregationInterval);
  return std::max(common, std::min<std::chrono::nanoseconds>(kTimerResolution, shorter));
}

Process::Process(ProcessConfig record, ProcessOptions settings)
    : id_(record.ID),
      options_(std::move(settings)),
      state_(StateCode::Loaded),
      counters_(std::make_shared<ProcessCounters>()),
      config_(std::make_shared<const ProcessConfig>(std::move(record))),
      batches_(id_),
      rawAggregator(options_.aggregationInterval, options_.republishInterval, options_.aggregator),
      intake_({.processID = id_,
               .transform = options_.transform,
               .transformName = options_.transformName,
               .now = options_.now,
               .counters = *counters_,
               .aggregator = rawAggregator,
               .batches = batches_}) {}

std::unique_ptr<Process> NewProcess(ProcessConfig config, ProcessOptions options) {
  return std::make_unique<Process>(std::move(config), std::move(options));
}

Process::~Process() {
  std::shared_ptr<brix::MqttTransport> transport;
  {
    std::lock_guard lock(lifecycleMutex_);
    ticker = {};  // stops and joins the timer
    transport = mqttTransport;
  }
  // No message reaches onMessage after this.
  if (transport) transport->Stop();
  if (std::shared_ptr<BatchWriter> stopping = batches_.TakeWriter()) stopping->Stop();
  if (ownMetadataStore_) (void)ownMetadataStore_->Stop();
}

std::string_view Process::State() const {
  return kStateTexts[static_cast<std::size_t>(state_.load())];
}

std::shared_ptr<const ProcessConfig> Process::configSnapshot() const {
  std::lock_guard lock(configMutex_);
  return config_;
}

void Process::replaceConfig(ProcessConfig record) {
  auto replacement = std::make_shared<const ProcessConfig>(std::move(record));
  std::lock_guard lock(configMutex_);
  config_ = std::move(replacement);
}

ProcessConfig Process::Config() const { return *configSnapshot(); }

nlohmann::ordered_json Process::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ID"] = id_;
  out["Config"] = brix::EncodeJson(MaskSecrets(*configSnapshot()));
  out["State"] = std::string(State());
  return out;
}

ProcessStats Process::Stats() const {
  const brix::TransportStats transport = counters_->TransportTotals();
  const auto ms = [](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  return ProcessStats{
      .id = id_,
      .name = configSnapshot()->Name,
      .state = std::string(State()),
      .received = transport.received,
      .filteredOut = counters_->FilteredOut(),
      .decodeFailures = transport.decodeFailures,
      .transformErrors = counters_->TransformErrors(),
      .pointsWritten = counters_->PointsWritten(),
      .pointsAggregated = rawAggregator.InputAccepted(),
      .pointsDropped = {.queueOverflow = transport.dropped,
                        .aggregatorOverflow = rawAggregator.InputOverflows(),
                        .batchAttempts = counters_->Dropped(DropReason::BatchAttempts),
                        .waitingBound = counters_->Dropped(DropReason::WaitingBound),
                        .parseError = counters_->Dropped(DropReason::ParseError),
                        .fieldTypeConflict = counters_->Dropped(DropReason::FieldTypeConflict),
                        .missingPolicy = counters_->Dropped(DropReason::MissingPolicy),
                        .spoolFull = counters_->Dropped(DropReason::SpoolFull),
                        .spoolDamaged = counters_->Dropped(DropReason::SpoolDamaged)},
      .batchesWritten = counters_->BatchesWritten(),
      .lastWriteLatencyMs = ms(counters_->LastWriteLatency()),
      .maxWriteLatencyMs = ms(counters_->MaxWriteLatency()),
      .queueDepth = transport.queueDepth,
      .lastPointTime = counters_->LastPointTime(),
      .pointsSpooled = counters_->PointsSpooled(),
      .pointsReplayed = counters_->PointsReplayed(),
      .spoolBytes = counters_->SpoolBytes()};
}

std::shared_ptr<storage::DataStorage> Process::Storage() const { return batches_.Storage(); }

void Process::SetMetadataStore(std::shared_ptr<metadata::MetadataStore> store) {
  std::lock_guard lock(configMutex_);
  metadataStore_ = std::move(store);
}

std::shared_ptr<metadata::MetadataStore> Process::MetadataStore() const {
  std::lock_guard lock(configMutex_);
  return metadataStore_;
}

brix::Result<void> Process::Init() {
  std::lock_guard lock(lifecycleMutex_);
  return initLocked();
}

brix::Result<void> Process::initLocked() {
  setState(StateCode::Starting);
  const auto record = configSnapshot();

  auto created = options_.storageFactory(*record);
  if (!created) {
    setState(StateCode::InitFailed);
    return std::unexpected(created.error());
  }
  std::shared_ptr<storage::DataStorage> made = std::move(*created);
  auto [previous, previousWriter] = batches_.Replace(made);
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

  // Opened once: a failed opening (logged) is tried again by the next Init.
  if (!spool_) spool_ = BatchSpool::Open(options_.spool, id_, counters_);
  batches_.Open(std::make_shared<BatchWriter>(
      id_, made, [this](WriteOutcome outcome) { onWriteOutcome(outcome); }, options_.writer,
      counters_, spool_));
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
  brix::TransportSetup setup = [hook = options_.transportSetup](brix::MqttTransport& t) {
    t.SetGatherWindow(kIntakeGatherWindow);
    t.SetNoDelay(false);
    if (hook) hook(t);
  };
  auto transport = bus::NewBusTransport(
      {record->MqttBrokerAddr, clientID, record->MqttBrokerUsername, record->MqttBrokerPassword,
       std::move(setup)},
      [](const brix::Error& err) { log::Fatal("Unrecoverable MQTT err: {}", err); });
  if (!transport) {
    log::Error("<tsdb> Can't create MQTT transport for process ID={} err: {}", id_,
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
  transportStarted_ = false;
  counters_->AttachTransport(mqttTransport);  // after the old one stopped: its totals are final

  changeState(StateCode::Starting, StateCode::Initialized);
  startAggregationLocked();
  log::Info("<tsdb> Process ID={} init state={}", id_, State());
  return {};
}

brix::Result<void> Process::Start() {
  std::lock_guard lock(lifecycleMutex_);
  return startLocked();
}

brix::Result<void> Process::startLocked() {
  log::Info("<tsdb> Starting process ID={}", id_);
  const StateCode now = state_.load();
  if (now == StateCode::Running || now == StateCode::Starting) {
    log::Info("<tsdb> Process ID={} already running or starting", id_);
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

  runTimerLocked(period);

  if (auto started = mqttTransport->Start(options_.mqttStartTimeout); !started) {
    log::Error("Error starting MQTT for process ID={}: {}", id_, started.error());
    return started;
  }
  transportStarted_ = true;
  log::Info("Connected to broker from processID={}", id_);
  if (selectors) {
    for (const Selector& selector : *selectors) {
      if (auto subscribed = mqttTransport->Subscribe(selector.Topic); !subscribed) {
        log::Error("Error subscribing to topic {} for process ID={}: {}", selector.Topic, id_,
                   subscribed.error());
        return subscribed;
      }
    }
  }
  if (!MetadataStore()) {
    // A process on its own (not given the shared store) looks devices up over its own connection.
    std::shared_ptr<metadata::MetadataStore> store = metadata::NewZentMetadataStore(mqttTransport);
    ownMetadataStore_ = store;
    SetMetadataStore(store);
    if (auto started = store->Start(); !started) return started;
  }
  changeState(StateCode::Initialized, StateCode::Running);
  log::Info("<tsdb> Process ID={} started state=RUNNING ", id_);
  return {};
}

brix::Result<void> Process::Stop() {
  std::lock_guard lock(lifecycleMutex_);
  return stopLocked();
}

bool Process::hasTasksLocked() const {
  if (flushPeriod_ > std::chrono::nanoseconds::zero() || transportStarted_ || ownMetadataStore_) {
    return true;
  }
  return batches_.HasWriter();
}

brix::Result<void> Process::stopLocked() {
  // A process whose storage is gone (LOST_CONNECTION) is the one an operator most needs to stop,
  // and an Init that failed late (INIT_FAILED) can leave the tasks of that Init or of an earlier
  // Start behind: both stop as a running process does.
  const StateCode now = state_.load();
  const bool stoppable = now == StateCode::Running || now == StateCode::LostConnection ||
                         (now == StateCode::InitFailed && hasTasksLocked());
  if (!stoppable) return brix::Fail("process ID={} isn't running, nothing to stop", id_);
  log::Info("<tsdb> Stopping process ID={}", id_);
  // No more flushes; the aggregation ticks start again at the end. A timer that does not flush
  // is left alone.
  const bool flushing = flushPeriod_ > std::chrono::nanoseconds::zero();
  if (flushing) ticker = {};
  // With a spool the points still filling their batches are kept with the waiting batches.
  std::vector<storage::PointBatch> open;
  std::shared_ptr<BatchWriter> stopping = batches_.TakeWriter(spool_ ? &open : nullptr);
  std::shared_ptr<storage::DataStorage> closing = batches_.Storage();
  // Ends a retry pause at once; waiting batches are not written (but spooled, with a spool).
  if (stopping) stopping->Stop(std::move(open));
  if (closing) closing->Close();

  if (mqttTransport) {
    // A transport that this process never started (a state reached through writes alone) has
    // nothing to unsubscribe from.
    const auto selectors = configSnapshot()->Selectors;
    if (transportStarted_ && selectors) {
      for (const Selector& selector : *selectors) {
        if (auto unsubscribed = mqttTransport->Unsubscribe(selector.Topic); !unsubscribed) {
          log::Error("Error unsubscribing from topic {}: {}", selector.Topic, unsubscribed.error());
        }
      }
    }
    mqttTransport->Stop();
    transportStarted_ = false;
  }
  if (ownMetadataStore_) {
    // A stopped store does not start again: the next Start makes a new one.
    (void)ownMetadataStore_->Stop();
    if (MetadataStore() == ownMetadataStore_) SetMetadataStore(nullptr);
    ownMetadataStore_.reset();
  }
  if (flushing) runTimerLocked(std::chrono::nanoseconds::zero());
  setState(StateCode::Stopped);
  log::Info("<tsdb> Process ID={} stopped", id_);
  return {};
}

brix::Result<void> Process::Configure(ProcessConfig record, bool restart) {
  log::Info("Config processID={} restart={}", record.ID, restart);
  std::lock_guard lock(lifecycleMutex_);
  replaceConfig(std::move(record));
  if (!restart) return {};
  if (auto stopped = stopLocked(); !stopped) return stopped;
  return startLocked();
}

brix::Result<void> Process::InitBatchPoint(std::string_view name) {
  return batches_.InitBatchPoint(name, configSnapshot()->InfluxDB);
}

void Process::Write(DataPoint dataPoint) { writeBy(*configSnapshot(), std::move(dataPoint)); }

void Process::writeBy(const ProcessConfig& record, DataPoint dataPoint) {
  batches_.Append(
      storage::ResolveWriteRetentionPolicyName(dataPoint.MeasurementName, record.Profile),
      dataPoint.MeasurementName, std::move(dataPoint.Point), record.InfluxDB, record.BatchMaxSize);
}

void Process::WriteDirect(std::string_view name, std::optional<storage::Point> point) {
  if (!point) {
    log::Info("<tsdb> Empty data point name={}", name);
    return;
  }
  const auto record = configSnapshot();
  const std::string measurement = point->Name();
  batches_.Append(name, measurement, std::move(*point), record->InfluxDB, record->BatchMaxSize);
}

void Process::onMessage(std::string_view topic, const brix::Address& address,
                        const brix::BrixMessagePtr& message, std::string_view /*payload*/) {
  aggregation::RunGuarded("panic in OnMessage: ", [&] {
    std::shared_ptr<const ProcessConfig> record;
    std::shared_ptr<metadata::MetadataStore> store;
    {
      std::lock_guard lock(configMutex_);
      record = config_;
      store = metadataStore_;
    }
    intake_.Handle(topic, address, message, *record, store.get());
  });
}

bool Process::filter(std::string_view topic, const brix::BrixMessage& message,
                     std::string_view domain, IDt filterID) const {
  return intake_.Passes(topic, message, domain, filterID, *configSnapshot());
}

void Process::StartAggregatorWorker() {
  std::lock_guard lock(lifecycleMutex_);
  startAggregationLocked();
}

void Process::startAggregationLocked() {
  if (aggregationStarted_) return;
  aggregationStarted_ = true;
  runTimerLocked(flushPeriod_);
}

void Process::runTimerLocked(std::chrono::nanoseconds flushEvery) {
  ticker = {};  // joins the running timer: the due times are the lifecycle's until the next one
  const SteadyTime now = std::chrono::steady_clock::now();
  flushPeriod_ = flushEvery;
  nextFlush_ = now + flushEvery;
  if (!aggregationStarted_ && flushEvery <= std::chrono::nanoseconds::zero()) return;
  if (aggregationStarted_ && nextAggregation_ == SteadyTime::max()) {
    nextAggregation_ = now + rawAggregator.AggregationInterval();
  }
  ticker = brix::Ticker(TimerPeriod(flushEvery, rawAggregator.AggregationInterval()),
                        [this] { return onTimer(); });
}

bool Process::onTimer() {
  const SteadyTime now = std::chrono::steady_clock::now();
  bool healthy = true;
  if (now >= nextAggregation_) {
    nextAggregation_ = nextDue(nextAggregation_, rawAggregator.AggregationInterval(), now);
    healthy = aggregateIntoBatches();
  }
  if (flushPeriod_ > std::chrono::nanoseconds::zero() && now >= nextFlush_) {
    nextFlush_ = nextDue(nextFlush_, flushPeriod_, now);
    // A fault ends the ticks (the service ends with it, but under a test hook the timer just ends).
    healthy = aggregation::RunGuarded(fmt::format("panic in Start process ID={}: ", id_),
                                      [this] { batches_.Flush(); }) &&
              healthy;
  }
  return healthy;
}

bool Process::aggregateIntoBatches() {
  std::vector<aggregation::DataPoint> published;
  const bool ticked = rawAggregator.Tick(published);
  if (published.empty()) return ticked;
  // One record for the whole tick, taken after the aggregator's lock is released.
  const auto record = configSnapshot();
  const bool written = aggregation::RunGuarded("panic in StartAggregatorWorker: ", [&] {
    for (aggregation::DataPoint& result : published) writeAggregate(*record, std::move(result));
  });
  return ticked && written;
}

void Process::writeAggregate(const ProcessConfig& record, aggregation::DataPoint result) {
  log::Trace("<tsdb> New aggregator event name={}", result.MeasurementName);
  auto point = storage::NewPoint(result.MeasurementName, std::move(result.Tags),
                                 std::move(result.Fields), result.Time);
  if (!point) {
    log::Error("<tsdb> Can't create DP. Error:{}", point.error());
    return;
  }
  writeBy(record, DataPoint{.MeasurementName = std::move(result.MeasurementName),
                            .Point = std::move(*point)});
}

void Process::FlushForTest() { batches_.Flush(); }

bool Process::WaitWriterIdleForTest(std::chrono::milliseconds timeout) const {
  return batches_.WaitWriterIdleForTest(timeout);
}

std::map<std::string, std::size_t> Process::BatchSizesForTest() const {
  return batches_.SizesForTest();
}

void Process::onWriteOutcome(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::Written:
      setState(StateCode::Running);
      break;
    case WriteOutcome::LostConnection:
      setState(StateCode::LostConnection);
      break;
    case WriteOutcome::Replayed:
      // Replay starts with the writer, at Init: a process not yet started stays as it is, so
      // that Start still starts it.
      changeState(StateCode::LostConnection, StateCode::Running);
      break;
    case WriteOutcome::Rejected:
      break;
  }
}

}  // namespace skelmor::pipeline
