// The writer of a collection process: the one task that talks to the process's storage.
//
// The message intake, the process's timer (flush and aggregation tick) and the Admin API only
// append points to batches; a batch that is due is handed to the writer with Submit, which never
// waits for the storage. The writer writes the waiting batches in the order they came, one storage
// write at a time, with up to kWriteAttempts attempts and a retry pause after each passing failure,
// and reports the outcome through a callback that drives the process state.
//
// Waiting batches are bounded: when the bound is reached, the oldest waiting batch is dropped with
// an error line that counts the lost points. So an outage of the storage costs points, never
// memory, and never holds up the intake.
//
// With a spool (batch_spool.hpp) the batches an outage would cost are kept on disk instead: the
// batch whose attempts ran out, the oldest waiting batch the bound pushes out, and on Stop the
// batch cut short, the waiting batches and the open batches Stop is given. Once a batch has run
// out of attempts the storage counts as away: each later batch gets one attempt and goes to the
// spool when it fails. Spooled batches are replayed, oldest first, whenever the storage takes
// writes (at the writer's start, after a successful write, or when a probe finds it back: with
// no live batch to try, the oldest spooled batch is tried every probePause), alternating with
// live batches so that a live batch waits for at most one spooled one. A replayed batch leaves the
// spool only once the storage took it (or refused its content: then it is dropped and counted).
// Content the storage refuses is never spooled.
//
// Stop interrupts a retry pause at once and returns when the task has ended (after a storage call
// in flight has returned). Without a spool the waiting batches are discarded unwritten; with one
// they are spooled for at most stopSpoolLimit, and what is left then is discarded with a line. A
// stopped writer drops whatever is submitted to it. All operations are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "pipeline/batch_spool.hpp"
#include "pipeline/process_config.hpp"
#include "pipeline/process_counters.hpp"
#include "storage/data_storage.hpp"

namespace skelmor::pipeline {

// What a finished batch write means for the process state.
enum class WriteOutcome {
  Written,         // the storage took the batch
  Rejected,        // refused for its content or a missing retention policy; state unchanged
  LostConnection,  // every attempt failed for another reason
  Replayed,        // the storage took a spooled batch: LOST_CONNECTION ends, no other change
};

// The reason a failed write would drop its batch, by the error's kind: one of the three refusals
// a retry cannot mend (Unparsable, FieldTypeConflict, MissingTarget: the storage names them from
// the server's text, storage/write_refusal.hpp), or BatchAttempts for any other kind (a passing
// failure, retried while attempts remain). A partly accepted write ("partial write: ...") counts
// whole under its reason: the server does not reliably say how many of its points it kept.
DropReason ClassifyWriteError(const brix::Error& error);

struct BatchWriterOptions {
  static constexpr std::size_t kDefaultMaxWaitingBatches = 10;
  static constexpr std::chrono::milliseconds kDefaultRetryPause = std::chrono::seconds(5);
  static constexpr std::chrono::milliseconds kDefaultStopSpoolLimit = std::chrono::seconds(1);

  std::chrono::milliseconds retryPause = kDefaultRetryPause;  // after each passing failure
  std::size_t maxWaitingBatches = kDefaultMaxWaitingBatches;  // at least 1
  // With a spool and the storage away: the pause between probes (as long as a retry pause).
  std::chrono::milliseconds probePause = kDefaultRetryPause;
  // How long Stop may spend spooling what is left: shutdown as a whole must end within 5 s.
  std::chrono::milliseconds stopSpoolLimit = kDefaultStopSpoolLimit;
};

class BatchWriter {
 public:
  static constexpr int kWriteAttempts = 5;

  // Called on the writer task after every batch write, before the next one starts.
  using OutcomeHandler = std::function<void(WriteOutcome)>;

  // Starts the task. `processID` only names the process in log lines. Written and dropped
  // batches are counted in `counters` (the process's, which outlive its writers; a fresh set
  // when none is given). `spool`: none, or the process's (see the file comment).
  BatchWriter(IDt processID, std::shared_ptr<storage::DataStorage> storage,
              OutcomeHandler onOutcome, BatchWriterOptions options = {},
              std::shared_ptr<ProcessCounters> counters = nullptr,
              std::shared_ptr<BatchSpool> spool = nullptr);
  // Stop().
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues the batch for writing; never blocks on the storage. An empty batch is ignored.
  void Submit(storage::PointBatch batch);

  // See the file comment; `open` (the process's batches still filling) joins the waiting
  // batches, to be spooled with them. Repeating it does nothing.
  void Stop(std::vector<storage::PointBatch> open = {});

  // Waits until no batch is waiting or being written; false on timeout.
  bool WaitIdleForTest(std::chrono::milliseconds timeout) const;
  // Batches waiting for the writer (not counting one being written).
  std::size_t WaitingForTest() const;

 private:
  enum class Work { Stop, Live, Replay };
  using Clock = std::chrono::steady_clock;

  void run(std::stop_token stop);
  // Waits for the next thing to do, spooling pushed-out batches meanwhile; a live batch is moved
  // into `live`.
  Work nextWork(std::stop_token stop, std::optional<storage::PointBatch>& live);
  // Spools (or drops) the batches the bound pushed out; mu_ held, released around the spool.
  void keepPushedOutLocked(std::unique_lock<std::mutex>& lock);
  // The oldest waiting batch, lost to the bound: counted and logged.
  void dropPushedOut(const storage::PointBatch& batch);
  // The retry pause; false when `stop` ended it.
  bool pause(std::stop_token stop);
  // The attempts for one live batch; false, without an outcome, when `stop` cut them short.
  bool writeLive(const storage::PointBatch& batch, std::stop_token stop);
  // One attempt at the oldest spooled batch.
  void replayOldest();
  // The storage refused the batch for its content: counted, logged, state unchanged.
  void dropRefused(const storage::PointBatch& batch, DropReason reason, const brix::Error& error);
  void noteWritten(const storage::PointBatch& batch, std::chrono::nanoseconds latency);
  void noteStorageAway();
  // Spools what is left at the end of the task, `unfinished` first, within stopSpoolLimit.
  void keepLeftovers(std::optional<storage::PointBatch> unfinished);

  const IDt processID_;
  const std::shared_ptr<storage::DataStorage> storage_;
  const OutcomeHandler onOutcome_;
  const BatchWriterOptions options_;
  const std::shared_ptr<ProcessCounters> counters_;
  const std::shared_ptr<BatchSpool> spool_;

  // The task's own view of the storage, read and written by the task alone.
  bool storageAway_ = false;        // the last batch ran out of attempts, or a replay failed
  bool spooledTurn_ = true;         // with both kinds waiting, the next one is a spooled batch
  Clock::time_point nextReplay_{};  // no replay attempt before

  mutable std::mutex mu_;
  std::condition_variable_any changed_;        // a batch arrived or was pushed out
  std::deque<storage::PointBatch> waiting_;    // guarded by mu_
  std::deque<storage::PointBatch> pushedOut_;  // for the spool; guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  std::atomic<std::size_t> pending_{0};        // batches queued and not yet finished or dropped
  std::jthread task_;                          // last: stops before the rest goes
};

}  // namespace skelmor::pipeline
