// A collection process: one pipeline from the bus to a storage, described by one ProcessConfig.
//
// The process has its own bus connection, subscribed to the record's selector topics. Each
// incoming message is tested against the record's filters, looked up in the shared metadata
// store, turned into data points by the transform and either appended to a batch or, for
// high-frequency series outside the "raw" profile, handed to the process's aggregator, whose
// results come back to the batches through the aggregator worker. Batches are written by one
// writer task (batch_writer.hpp), so the intake never waits for the storage.
//
// States (State()): kStateLoaded after construction; Init moves to kStateStarting and then to
// kStateInitialized or kStateInitFailed; Start makes an initialised process kStateRunning; Stop
// makes it kStateStopped from kStateRunning, kStateLostConnection, and kStateInitFailed when a
// task of an earlier Init or Start is left. A batch write that fails for another reason than its
// content or a missing retention policy makes it kStateLostConnection from any state; a
// successful write makes it kStateRunning again.
//
// Tasks: the caller of Init/Start/Stop/Configure (boot, the Admin API, the disk monitor); the
// transport's incoming task (onMessage); the flush task (one per Start, period SaveInterval);
// the aggregator worker (one per process, started by the first Init); the writer task (one per
// Init, ended by Stop); the aggregator's own tasks (from construction on).
//
// Locks:
//   lifecycleMutex  serialises Init, Start, Stop and Configure, and guards the transport, the
//                   flush task and the owned metadata store. Held across their whole run,
//                   including broker and storage calls.
//   writeMutex      `batchPoints`, `storage`, `writer`. Held only to append or swap batches and to
//                   read or replace the pointers: never across storage or broker I/O.
//   configMutex     `config` and `metadataStore` (pointers to immutable snapshots / shared
//                   objects; held only to copy or replace a pointer).
// The only nesting is lifecycleMutex → writeMutex or lifecycleMutex → configMutex (the lifecycle
// replacing what the data path reads). writeMutex and configMutex are never held together, and
// nothing takes lifecycleMutex while holding another lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brixlib/address.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/task.hpp"
#include "brixlib/time_text.hpp"
#include "pipeline/batch_writer.hpp"
#include "pipeline/process_config.hpp"
#include "pipeline/process_counters.hpp"
#include "pipeline/process_stats.hpp"
#include "pipeline/aggregation/aggregator.hpp"
#include "storage/data_storage.hpp"
#include "pipeline/storage_factory.hpp"
#include "pipeline/transform.hpp"
#include "metadata/metadata_store.hpp"

namespace skelmor::pipeline {

// The state texts, reported as they are.
inline constexpr std::string_view kStateLoaded = "LOADED";
inline constexpr std::string_view kStateStarting = "STARTING";
inline constexpr std::string_view kStateInitFailed = "INIT_FAILED";
inline constexpr std::string_view kStateInitialized = "INITIALIZED";
inline constexpr std::string_view kStateRunning = "RUNNING";
inline constexpr std::string_view kStateStopped = "STOPPED";
inline constexpr std::string_view kStateLostConnection = "LOST_CONNECTION";

// The service's own name on the bus: its messages are never stored.
inline constexpr std::string_view kOwnServiceName = "skelmor";

// Everything a process takes from outside besides its record; the defaults are those of the
// running service, so a test replaces only what it needs (a storage, a clock, short pauses).
struct ProcessOptions {
  // Creates the storage at every Init (NewStorage: by the record's StorageType).
  StorageFactory storageFactory = NewStorage;
  // "Now" for the time stamp of every point and the creation-time rule.
  std::function<brix::TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  // The transform and the name its warnings show.
  Transform transform = DefaultTransform;
  std::string transformName{kDefaultTransformName};
  // The writer: retry pause (5 s) and bound of waiting batches (10).
  BatchWriterOptions writer;
  // The aggregator: intervals (60 s, 300 s) and its own clock and input wait.
  std::chrono::nanoseconds aggregationInterval =
      aggregation::DataPointAggregator::kDefaultAggregationInterval;
  std::chrono::nanoseconds republishInterval =
      aggregation::DataPointAggregator::kDefaultRepublishInterval;
  aggregation::AggregatorOptions aggregator;
  // Start's wait for the broker connection.
  std::chrono::milliseconds mqttStartTimeout = std::chrono::seconds(10);
  // Called on every new transport before it is started (tests shorten its back-off).
  std::function<void(brix::MqttTransport&)> transportSetup;
};

class Process {
 public:
  // Messages whose creation time lies less than this in the past are stamped with it when they
  // go to the aggregator.
  static constexpr std::chrono::seconds kCreationTimeWindow{120};

  // NewProcess: ID from the record, state kStateLoaded, the aggregator's tasks running. Nothing
  // touches the network before Init.
  explicit Process(ProcessConfig config, ProcessOptions options = {});
  // Stops every task of the process (flush task, writer, aggregator worker, transport) without
  // writing pending batches, whatever the state.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Creates the storage (and the database when InitDb), the batches "gen_raw" and "gen_default",
  // the writer, the transport (not started) and the aggregator worker (once). A storage that
  // cannot be made (an unknown type, an unusable address), a database that cannot be created or a
  // broker address the client refuses: that error, state kStateInitFailed.
  [[nodiscard]] brix::Result<void> Init();
  // Initialises when needed (LOADED, INIT_FAILED, STOPPED), raises SaveInterval to at least 1000
  // and a zero BatchMaxSize to 1000 in the record, starts the flush task and the transport,
  // subscribes to the selectors and, without a store set, starts a metadata store on the
  // process's own transport. Success at once when running or starting.
  [[nodiscard]] brix::Result<void> Start();
  // In kStateRunning, kStateLostConnection, or kStateInitFailed with a task left (flush task,
  // writer, started transport, own metadata store); "process ID=<id> isn't running, nothing to
  // stop" otherwise, changing nothing. Stops the flush task and the writer (an ongoing retry pause
  // ends at once; waiting batches are not written), closes the storage, unsubscribes (when the
  // transport was started) and stops the transport. The aggregator worker is the process's for
  // its whole life.
  [[nodiscard]] brix::Result<void> Stop();
  // Replaces the record; with `restart`, Stop (its error returned) then Start. Without restart,
  // filters, site id, profile and batch size apply to the next message; connection,
  // subscriptions, storage and save interval wait for the next Init and Start.
  [[nodiscard]] brix::Result<void> Configure(ProcessConfig config, bool restart);

  // The transport's message handler (any thread, one message at a time per process): filter,
  // metadata lookup, transform and routing of the points. A fault ends the service.
  void onMessage(std::string_view topic, const brix::Address& address,
                 const brix::BrixMessagePtr& message, std::string_view payload);
  // Whether the record's filters keep the message; `filterID` 0 evaluates the entry filters,
  // another id only the filter with that ID (a linked filter). A message of kOwnServiceName, a
  // process without filters, a missing linked id and a cycle of linked filters (logged at error
  // level) all give false.
  bool filter(std::string_view topic, const brix::BrixMessage& message, std::string_view domain,
              IDt filterID) const;

  // Appends the point to the batch of its retention policy; when that batch reaches BatchMaxSize,
  // every non-empty batch goes to the writer. Never waits for the storage. Any thread. After
  // Stop there is no writer until the next Init, and full batches are dropped.
  void Write(DataPoint dataPoint);
  // Write into the batch `name` chosen by the caller; no point: an info line, nothing else.
  // Before the first Init there are no batches to write through and the point is dropped.
  void WriteDirect(std::string_view name, std::optional<storage::Point> point);
  // Stores a fresh empty batch for `name` (precision "ns", the record's database), replacing any.
  [[nodiscard]] brix::Result<void> InitBatchPoint(std::string_view name);
  // Starts the task that writes the aggregator's results; a second call does nothing.
  void StartAggregatorWorker();

  IDt ID() const { return id; }
  // The state text; one of the kState... constants.
  std::string_view State() const;
  // A copy of the record. Start changes SaveInterval and BatchMaxSize in it; whoever saves the
  // record list reads them here.
  ProcessConfig Config() const;
  // {"ID": <number>, "Config": <the record's JSON form>, "State": <text>}, keys in that order.
  // Non-empty passwords are shown as kPasswordMask: this form goes out on the bus.
  nlohmann::ordered_json ToJson() const;
  // The process's counters, totals since its creation; any thread, never waits for I/O.
  ProcessStats Stats() const;
  // The storage made by the latest Init that could make one, for the Admin API's queries and
  // statements; nullptr before. The object stays valid while the caller holds it, even when the
  // process is stopped and initialised again (it is then closed).
  std::shared_ptr<storage::DataStorage> Storage() const;

  // The store used for lookups; the Integration gives every process the shared one before Init.
  void SetMetadataStore(std::shared_ptr<metadata::MetadataStore> store);
  std::shared_ptr<metadata::MetadataStore> MetadataStore() const;

  // Test seams.
  // Hands every non-empty batch to the writer, as a tick of the flush task does.
  void FlushForTest();
  // Waits until the writer has no batch waiting or in flight; true without a writer.
  bool WaitWriterIdleForTest(std::chrono::milliseconds timeout) const;
  // Points per batch name.
  std::map<std::string, std::size_t> BatchSizesForTest() const;
  aggregation::DataPointAggregator& AggregatorForTest() { return rawAggregator; }

 private:
  enum class StateCode {
    Loaded,
    Starting,
    InitFailed,
    Initialized,
    Running,
    Stopped,
    LostConnection
  };
  using BatchMap = std::map<std::string, storage::PointBatch, std::less<>>;

  [[nodiscard]] brix::Result<void> initLocked();
  [[nodiscard]] brix::Result<void> startLocked();
  [[nodiscard]] brix::Result<void> stopLocked();
  // Whether Stop has anything to end: the flush task, the writer, a started transport or an own
  // metadata store.
  bool hasTasksLocked() const;
  void setState(StateCode to) { state.store(to); }
  // `to` only when the state is still `from`.
  void changeState(StateCode from, StateCode to) { state.compare_exchange_strong(from, to); }

  std::shared_ptr<const ProcessConfig> configSnapshot() const;
  void replaceConfig(ProcessConfig config);

  void handleMessage(std::string_view topic, const brix::Address& address,
                     const brix::BrixMessage& message);
  // filter() over a given record; the intake passes the snapshot it works with.
  bool filter(std::string_view topic, const brix::BrixMessage& message, std::string_view domain,
              IDt filterID, const ProcessConfig& record) const;
  // The first considered filter's verdict; nullopt when the links form a cycle.
  std::optional<bool> evaluateFilters(std::string_view topic, const brix::BrixMessage& message,
                                      std::string_view domain, IDt filterID,
                                      const std::vector<Filter>& filters, std::size_t depth) const;
  void route(DataPoint point, const ProcessConfig& record, const brix::BrixMessage& message,
             const MsgContext& context, brix::TimePoint now);

  // Appends the point to batch `name` and hands the batches to the writer when that one is full.
  void writeInto(std::string_view name, std::string_view measurement, storage::Point point,
                 const ProcessConfig& record);
  // Swaps every non-empty batch for a fresh one and hands those to the writer.
  void flushBatches();
  // Takes every non-empty batch out of batchPoints, leaving fresh ones; writeMutex held.
  std::vector<storage::PointBatch> takeBatchesLocked();
  // Submits the batches to `target`; without a writer (stopped, not initialised) they are lost.
  void handOver(std::vector<storage::PointBatch> due, const std::shared_ptr<BatchWriter>& target);
  // The flush task: flushBatches every `period` under the task's fault guard.
  brix::Ticker newFlushTask(std::chrono::milliseconds period);
  void runAggregatorWorker(std::stop_token stop);
  void onWriteOutcome(WriteOutcome outcome);

  const IDt id;
  const ProcessOptions options;
  std::atomic<StateCode> state;
  // Shared with every writer the process makes; the transports are attached by Init.
  const std::shared_ptr<ProcessCounters> counters;

  mutable std::mutex configMutex;
  std::shared_ptr<const ProcessConfig> config;             // guarded by configMutex
  std::shared_ptr<metadata::MetadataStore> metadataStore;  // guarded by configMutex

  mutable std::mutex writeMutex;
  std::optional<BatchMap> batchPoints;            // guarded by writeMutex; absent before Init
  std::shared_ptr<storage::DataStorage> storage;  // guarded by writeMutex
  std::shared_ptr<BatchWriter> writer;            // guarded by writeMutex

  std::mutex lifecycleMutex;
  std::shared_ptr<brix::MqttTransport> mqttTransport;         // guarded by lifecycleMutex
  std::shared_ptr<metadata::MetadataStore> ownMetadataStore;  // guarded by lifecycleMutex
  brix::Ticker ticker;                                        // guarded by lifecycleMutex
  // Start started mqttTransport and no Stop or new Init has stopped it since.
  bool transportStarted = false;  // guarded by lifecycleMutex

  aggregation::DataPointAggregator rawAggregator;
  std::once_flag aggregatorWorkerStarted;
  std::jthread aggregatorWorker;  // after the aggregator: stops before it goes
};

// NewProcess(config): a process in state kStateLoaded.
std::unique_ptr<Process> NewProcess(ProcessConfig config, ProcessOptions options = {});

// Whether an energy total of this device advances once an hour (aggregated as the increase of the
// previous hour): by device type or model, with the known exceptions.
bool IsHourlyAccumulated(std::string_view deviceType, std::string_view deviceModel);

}  // namespace skelmor::pipeline
