// A collection process: one pipeline from the bus to a storage, described by one ProcessConfig.
//
// The process owns its parts and their lifecycle: the transport, subscribed to the record's
// selector topics, whose incoming task runs the Intake (intake.hpp: filter, lookup, transform,
// and either an append to the Batches or an in-place update of the aggregator's series); the
// Batches (batches.hpp) with their BatchWriter (batch_writer.hpp), the one task that talks to the
// storage; the aggregator; and one timer. The timer drives the aggregation tick, whose results go
// straight into the batches, from the first Init on, and the flush of the batches every
// SaveInterval while the process is started.
//
// States (State()): kStateLoaded after construction; Init moves to kStateStarting and then to
// kStateInitialized or kStateInitFailed; Start makes an initialised process kStateRunning; Stop
// makes it kStateStopped from kStateRunning, kStateLostConnection, and kStateInitFailed when a
// task of an earlier Init or Start is left. A batch write that fails for another reason than its
// content or a missing retention policy makes it kStateLostConnection from any state; a
// successful write makes it kStateRunning again.
//
// Tasks: the caller of Init/Start/Stop/Configure (boot, the Admin API, the disk monitor); the
// transport's incoming task (onMessage); the timer (from the first Init to destruction); the
// writer task (one per Init, ended by Stop).
//
// Locks:
//   lifecycleMutex_ serialises Init, Start, Stop and Configure, and guards the transport, the
//                   timer and the owned metadata store. Held across their whole run, including
//                   broker and storage calls.
//   writeMutex      (in Batches) the batches, the storage and the writer pointers.
//   mux             (in the aggregator) the series.
//   configMutex_    `config_` and `metadataStore_` (pointers to immutable snapshots / shared
//                   objects; held only to copy or replace a pointer).
// The only nesting is lifecycleMutex_ → another (the lifecycle replacing what the data path reads).
// writeMutex, mux and configMutex_ are never held together, and nothing takes lifecycleMutex_ while
// holding another lock.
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
#include <vector>

#include "brixlib/address.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/task.hpp"
#include "brixlib/time_text.hpp"
#include "metadata/metadata_store.hpp"
#include "pipeline/aggregation/aggregator.hpp"
#include "pipeline/batch_writer.hpp"
#include "pipeline/batches.hpp"
#include "pipeline/intake.hpp"
#include "pipeline/process_config.hpp"
#include "pipeline/process_counters.hpp"
#include "pipeline/process_stats.hpp"
#include "pipeline/storage_factory.hpp"
#include "pipeline/transform.hpp"
#include "storage/data_storage.hpp"

namespace skelmor::pipeline {

// The state texts, reported as they are.
inline constexpr std::string_view kStateLoaded = "LOADED";
inline constexpr std::string_view kStateStarting = "STARTING";
inline constexpr std::string_view kStateInitFailed = "INIT_FAILED";
inline constexpr std::string_view kStateInitialized = "INITIALIZED";
inline constexpr std::string_view kStateRunning = "RUNNING";
inline constexpr std::string_view kStateStopped = "STOPPED";
inline constexpr std::string_view kStateLostConnection = "LOST_CONNECTION";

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
  // The spool of batches the storage could not take: none unless a bound is given.
  SpoolOptions spool;
  // The aggregator: its tick period on the process's timer (60 s), its republish interval
  // (300 s) and its own clock.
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
  // The creation-time rule of aggregated readings (intake.hpp).
  static constexpr std::chrono::seconds kCreationTimeWindow = Intake::kCreationTimeWindow;

  // NewProcess: ID from the record, state kStateLoaded, no task yet. Nothing touches the network
  // before Init.
  explicit Process(ProcessConfig config, ProcessOptions options = {});
  // Stops every task of the process (timer, writer, transport) without writing pending batches,
  // whatever the state.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Creates the storage (and the database when InitDb), the batches "gen_raw" and "gen_default",
  // the writer, the transport (not started) and starts the aggregation ticks (once). The first
  // Init with a spool bound opens the spool (data/spool/<ID>.db in the service); its writer
  // replays what the spool holds from the start. A storage that
  // cannot be made (an unknown type, an unusable address), a database that cannot be created or a
  // broker address the client refuses: that error, state kStateInitFailed.
  [[nodiscard]] brix::Result<void> Init();
  // Initialises when needed (LOADED, INIT_FAILED, STOPPED), raises SaveInterval to at least 1000
  // and a zero BatchMaxSize to 1000 in the record, starts the flushes and the transport,
  // subscribes to the selectors and, without a store set, starts a metadata store on the
  // process's own transport. Success at once when running or starting.
  [[nodiscard]] brix::Result<void> Start();
  // In kStateRunning, kStateLostConnection, or kStateInitFailed with a task left (flushes,
  // writer, started transport, own metadata store); "process ID=<id> isn't running, nothing to
  // stop" otherwise, changing nothing. Ends the flushes and stops the writer (an ongoing retry
  // pause ends at once; waiting batches are not written: with a spool they and the points of the
  // open batches are spooled instead), closes the storage, unsubscribes (when
  // the transport was started) and stops the transport. The aggregation ticks go on: the
  // aggregator is the process's for its whole life.
  [[nodiscard]] brix::Result<void> Stop();
  // Replaces the record; with `restart`, Stop (its error returned) then Start. Without restart,
  // filters, site id, profile and batch size apply to the next message; connection,
  // subscriptions, storage and save interval wait for the next Init and Start.
  [[nodiscard]] brix::Result<void> Configure(ProcessConfig config, bool restart);

  // The transport's message handler (any thread, one message at a time per process): the Intake
  // with the current record and metadata store. A fault ends the service.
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
  // Starts the aggregation ticks on the process's timer, whose results go into the batches; a
  // second call does nothing. Init calls it.
  void StartAggregatorWorker();

  IDt ID() const { return id_; }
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
  // Hands every non-empty batch to the writer, as a flush of the timer does.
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
  using SteadyTime = std::chrono::steady_clock::time_point;

  [[nodiscard]] brix::Result<void> initLocked();
  [[nodiscard]] brix::Result<void> startLocked();
  [[nodiscard]] brix::Result<void> stopLocked();
  // Whether Stop has anything to end: the flushes, the writer, a started transport or an own
  // metadata store.
  bool hasTasksLocked() const;
  void setState(StateCode to) { state_.store(to); }
  // `to` only when the state is still `from`.
  void changeState(StateCode from, StateCode to) { state_.compare_exchange_strong(from, to); }

  std::shared_ptr<const ProcessConfig> configSnapshot() const;
  void replaceConfig(ProcessConfig config_);
  // Appends the point to the batch of its retention policy by `record`.
  void writeBy(const ProcessConfig& record, DataPoint dataPoint);

  void startAggregationLocked();
  // (Re)starts the timer: the aggregation ticks once started, and a flush every `flushPeriod`
  // (zero: none). Its due times carry over, so a restart keeps the aggregation's rhythm.
  void runTimerLocked(std::chrono::nanoseconds flushPeriod_);
  // One tick of the timer: whatever is due, the aggregation before the flush.
  bool onTimer();
  // The aggregation tick: the aggregator's results into the batches.
  bool aggregateIntoBatches();
  // One result as a point of its retention policy; a result that is no valid point is logged.
  void writeAggregate(const ProcessConfig& record, aggregation::DataPoint result);
  void onWriteOutcome(WriteOutcome outcome);

  const IDt id_;
  const ProcessOptions options_;
  std::atomic<StateCode> state_;
  // Shared with every writer the process makes; the transports are attached by Init.
  const std::shared_ptr<ProcessCounters> counters_;

  mutable std::mutex configMutex_;
  std::shared_ptr<const ProcessConfig> config_;             // guarded by configMutex_
  std::shared_ptr<metadata::MetadataStore> metadataStore_;  // guarded by configMutex_

  Batches batches_;
  aggregation::DataPointAggregator rawAggregator;
  const Intake intake_;  // feeds the two above

  std::mutex lifecycleMutex_;
  std::shared_ptr<brix::MqttTransport> mqttTransport;          // guarded by lifecycleMutex_
  std::shared_ptr<metadata::MetadataStore> ownMetadataStore_;  // guarded by lifecycleMutex_
  // Opened by the first Init with a spool bound; shared with each writer in turn.
  std::shared_ptr<BatchSpool> spool_;  // guarded by lifecycleMutex_
  // Start started mqttTransport and no Stop or new Init has stopped it since.
  bool transportStarted_ = false;    // guarded by lifecycleMutex_
  bool aggregationStarted_ = false;  // guarded by lifecycleMutex_
  // The timer's plan: written by the lifecycle only while no timer runs (under lifecycleMutex),
  // otherwise by the timer's own ticks.
  std::chrono::nanoseconds flushPeriod_{0};  // zero: not flushing (not started)
  SteadyTime nextFlush_{};
  SteadyTime nextAggregation_ = SteadyTime::max();  // never before the aggregation starts
  brix::Ticker ticker;  // guarded by lifecycleMutex_; last: stops before the rest goes
};

// NewProcess(config): a process in state kStateLoaded.
std::unique_ptr<Process> NewProcess(ProcessConfig config, ProcessOptions options = {});

// The period of a process's timer that serves both a flush every `flushPeriod` (zero: none) and
// an aggregation tick every `aggregationInterval`: their greatest common divisor, so that each
// falls on a tick, but not below kTimerResolution (or the shorter interval, when that is less):
// then each runs on the first tick after it is due.
inline constexpr std::chrono::milliseconds kTimerResolution{100};
std::chrono::nanoseconds TimerPeriod(std::chrono::nanoseconds flushPeriod,
                                     std::chrono::nanoseconds aggregationInterval);

}  // namespace skelmor::pipeline
