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
// Stop interrupts a retry pause at once, discards the waiting batches without writing them and
// returns when the task has ended (after a storage call in flight has returned). A stopped writer
// drops whatever is submitted to it. All operations are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "brixlib/bounded_queue.hpp"
#include "pipeline/process_config.hpp"
#include "pipeline/process_counters.hpp"
#include "storage/data_storage.hpp"

namespace skelmor::pipeline {

// What a finished batch write means for the process state.
enum class WriteOutcome {
  Written,         // the storage took the batch
  Rejected,        // refused for its content or a missing retention policy; state unchanged
  LostConnection,  // every attempt failed for another reason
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

  std::chrono::milliseconds retryPause = kDefaultRetryPause;  // after each passing failure
  std::size_t maxWaitingBatches = kDefaultMaxWaitingBatches;  // at least 1
};

class BatchWriter {
 public:
  static constexpr int kWriteAttempts = 5;

  // Called on the writer task after every batch write, before the next one starts.
  using OutcomeHandler = std::function<void(WriteOutcome)>;

  // Starts the task. `processID` only names the process in log lines. Written and dropped
  // batches are counted in `counters` (the process's, which outlive its writers; a fresh set
  // when none is given).
  BatchWriter(IDt processID, std::shared_ptr<storage::DataStorage> storage,
              OutcomeHandler onOutcome, BatchWriterOptions options = {},
              std::shared_ptr<ProcessCounters> counters = nullptr);
  // Stop().
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues the batch for writing; never blocks on the storage. An empty batch is ignored.
  void Submit(storage::PointBatch batch);

  // See the file comment. Repeating it does nothing.
  void Stop();

  // Waits until no batch is waiting or being written; false on timeout.
  bool WaitIdleForTest(std::chrono::milliseconds timeout) const;
  // Batches waiting for the writer (not counting one being written).
  std::size_t WaitingForTest() const { return waiting_.Size(); }

 private:
  void run(std::stop_token stop);
  // The attempts for one batch; ends early, without an outcome, when `stop` is requested.
  void writeBatch(const storage::PointBatch& batch, std::stop_token stop);

  const IDt processID_;
  const std::shared_ptr<storage::DataStorage> storage_;
  const OutcomeHandler onOutcome_;
  const BatchWriterOptions options_;
  const std::shared_ptr<ProcessCounters> counters_;

  brix::BoundedQueue<storage::PointBatch> waiting_;
  std::atomic<std::size_t> pending_{0};  // batches queued and not yet finished or dropped
  std::jthread task_;                    // last: stops before the queue goes
};

}  // namespace skelmor::pipeline
