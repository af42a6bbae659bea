// The spool of one collection process as its writer uses it: the batches the storage could not
// take, kept on disk (spool/spool.hpp) until the storage is back, with every keep, replay,
// eviction and damage logged and counted in the process's counters.
//
// The spool is opt-in: a process gets one only when its options give a size bound. It lives as
// long as the process and outlasts its writers (one per Init), which use it one after the other:
// every call except Empty comes from the task of the current writer, or from the lifecycle while
// no writer runs. Empty reads a figure and is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "pipeline/process_config.hpp"
#include "pipeline/process_counters.hpp"
#include "spool/spool.hpp"
#include "storage/point.hpp"

namespace skelmor::pipeline {

// Opens the spool at a path with a bound in bytes, adding the damage it finds to the tally.
using SpoolOpener = std::function<brix::Result<std::unique_ptr<spool::Spool>>(
    const std::string& path, std::uint64_t maxBytes, spool::DamageTally& damaged)>;

struct SpoolOptions {
  // The bound of each process's spool on disk; 0: no spool (batches are dropped as without one).
  std::uint64_t maxBytes = 0;
  // The folder of the spool files, one per process: "<directory>/<process ID>.db".
  std::string directory;
  SpoolOpener open = spool::Spool::Open;
  // Set once the disk monitor has stopped collection: from then on nothing is spooled, and what
  // would have been is dropped as without a spool. Absent: never set.
  std::shared_ptr<const std::atomic<bool>> collectionStopped;
};

// The spool file of process `processID` under `directory`.
std::string SpoolPath(std::string_view directory, IDt processID);

// Deletes the spool files of a removed process: its ID may be given to a new process, which must
// not replay batches meant for another store. Logs a warning when there was a spool.
void RemoveSpoolFiles(std::string_view directory, IDt processID);

class BatchSpool {
 public:
  // Opens the spool of process `processID`, counting (spool_damaged) and logging the damaged
  // batches it found. nullptr without a bound, and, with an error line, when no spool can be
  // opened: the process then runs as without one.
  static std::shared_ptr<BatchSpool> Open(const SpoolOptions& options, IDt processID,
                                          std::shared_ptr<ProcessCounters> counters);

  BatchSpool(IDt processID, std::unique_ptr<spool::Spool> spool,
             std::shared_ptr<ProcessCounters> counters,
             std::shared_ptr<const std::atomic<bool>> collectionStopped = nullptr);

  // Keeps the batch on disk with a warning line that counts its points and says `why`; the
  // oldest batches that make room are dropped with an error line (spool_full), and so is a
  // batch larger than the whole bound. False when the batch was not taken care of: the disk
  // monitor stopped collection, or the spool failed (logged); the caller drops it as without a
  // spool.
  bool Keep(const storage::PointBatch& batch, std::string_view why);
  // The oldest spooled batch; none when the spool is empty or cannot be read (logged). Damaged
  // records met on the way are removed, counted and logged.
  std::optional<spool::SpooledBatch> Oldest();
  // Removes a batch the storage has confirmed; false, logged, when it could not (the batch will
  // then be replayed once more).
  bool Remove(std::int64_t id);
  bool Empty() const { return spool_->Batches() == 0; }

 private:
  void countDamage(const spool::DamageTally& damaged) const;
  void updateBytes() const { counters_->SetSpoolBytes(spool_->Bytes()); }

  const IDt processID_;
  const std::unique_ptr<spool::Spool> spool_;
  const std::shared_ptr<ProcessCounters> counters_;
  const std::shared_ptr<const std::atomic<bool>> collectionStopped_;
};

}  // namespace skelmor::pipeline
