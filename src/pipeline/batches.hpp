// The open batches of a collection process and the rule that sends them to its writer.
//
// One batch of points per retention target waits in memory. Every append goes into the batch of
// its target; when that batch reaches the record's BatchMaxSize, every non-empty batch is handed to
// the writer (batch_writer.hpp) at once, and a flush hands over the same at each tick of the
// process's timer. A handed-over batch is replaced by a fresh empty one, so nothing here ever
// waits for the storage.
//
// Locks: `writeMutex` guards the batches, the storage and the writer. It is held only to append,
// swap batches or read and replace the pointers: never across storage I/O and never together
// with another lock. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brixlib/error.hpp"
#include "pipeline/batch_writer.hpp"
#include "pipeline/process_config.hpp"
#include "storage/data_storage.hpp"
#include "storage/point.hpp"

namespace skelmor::pipeline {

class Batches {
 public:
  // `processID` only names the process in log lines.
  explicit Batches(IDt id) : processID_(id) {}

  // Init's first step: `storage` replaces the storage, the writer is taken out and there are no
  // batches until Open (appends meanwhile are dropped). Returns the previous storage and writer
  // for the caller to close and stop outside the lock.
  std::pair<std::shared_ptr<storage::DataStorage>, std::shared_ptr<BatchWriter>> Replace(
      std::shared_ptr<storage::DataStorage> storage);
  // A fresh empty map written through `writer`.
  void Open(std::shared_ptr<BatchWriter> writer);
  // Takes the writer out (Stop): from now on due batches are dropped, until the next Open. With
  // `open`, the non-empty batches are taken out into it as well (for the spool).
  std::shared_ptr<BatchWriter> TakeWriter(std::vector<storage::PointBatch>* open = nullptr);
  bool HasWriter() const;
  // The storage of the latest Replace; nullptr before.
  std::shared_ptr<storage::DataStorage> Storage() const;

  // Stores a fresh empty batch for `name` in database `database`, replacing any.
  [[nodiscard]] brix::Result<void> InitBatchPoint(std::string_view name,
                                                  const std::string& database);
  // Appends the point to batch `name` (made in `database` on first use) and, when that batch
  // holds `batchMaxSize` points, hands every non-empty batch to the writer. Before the first
  // Open, or between Replace and Open, the point is dropped with a debug line.
  void Append(std::string_view name, std::string_view measurement, storage::Point point,
              const std::string& database, long batchMaxSize);
  // Hands every non-empty batch to the writer.
  void Flush();

  // Waits until the writer has no batch waiting or in flight; true without a writer.
  bool WaitWriterIdleForTest(std::chrono::milliseconds timeout) const;
  // Points per batch name.
  std::map<std::string, std::size_t> SizesForTest() const;

 private:
  using BatchMap = std::map<std::string, storage::PointBatch, std::less<>>;

  // Takes every non-empty batch out, leaving fresh ones; writeMutex held.
  std::vector<storage::PointBatch> takeBatchesLocked();
  // Submits the batches to `target`; without a writer (stopped, not initialised) they are lost.
  void handOver(std::vector<storage::PointBatch> due,
                const std::shared_ptr<BatchWriter>& target) const;

  const IDt processID_;
  mutable std::mutex writeMutex;
  std::optional<BatchMap> batchPoints;            // guarded by writeMutex; absent before Open
  std::shared_ptr<storage::DataStorage> storage;  // guarded by writeMutex
  std::shared_ptr<BatchWriter> writer_;           // guarded by writeMutex
};

}  // namespace skelmor::pipeline
