/*
 * Gives one process an on-disk store for its batches and records in the process's counters what is
 * stored and what is lost. Open returns either a ready object or null, in which case the process
 * runs without a spool. Keep appends a batch; a replay reads one with Oldest and hands its id to
 * Remove once it is done. Damaged records can surface on opening and on reading, and both paths
 * report them through countDamage.
 */
#include "pipeline/batch_spool.hpp"

#include <filesystem>

#include "brixlib/log.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;

}  // namespace

// The path is normalised as text, without touching the disk: directory "data/./spool" and process
// 7 give "data/spool/7.db".
std::string SpoolPath(std::string_view directory, IDt processID) {
  return (std::filesystem::path(directory) / fmt::format("{}.db", processID))
      .lexically_normal()
      .string();
}

void RemoveSpoolFiles(std::string_view directory, IDt processID) {
  const std::string path = SpoolPath(directory, processID);
  std::error_code failed;
  if (!std::filesystem::exists(path, failed)) return;
  std::filesystem::remove(path, failed);
  // A separate error code keeps the outcome of removing the main file for the check below.
  std::error_code ignored;  // the log exists only while a spool is open
  std::filesystem::remove(path + "-wal", ignored);
  if (failed) {
    log::Error("<tsdb> Can't remove spool {} of removed procID={} err: {}", path, processID,
               failed.message());
    return;
  }
  log::Warn("<tsdb> Removed spool {} of removed procID={}: its batches are not replayed", path,
            processID);
}

std::shared_ptr<BatchSpool> BatchSpool::Open(const SpoolOptions& options, IDt processID,
                                             std::shared_ptr<ProcessCounters> counters) {
  // A size limit of zero or a missing open function turns spooling off, so callers must be ready
  // for null.
  if (options.maxBytes == 0 || !options.open) return nullptr;
  const std::string path = SpoolPath(options.directory, processID);
  spool::DamageTally damaged;
  auto opened = options.open(path, options.maxBytes, damaged);
  if (!opened) {
    // Collection goes on as without a spool: a spool is a safeguard, never a reason to stop.
    log::Error("<tsdb> Can't open spool {} procID={}, running without it err: {}", path, processID,
               opened.error());
    return nullptr;
  }
  auto made = std::make_shared<BatchSpool>(processID, std::move(*opened), std::move(counters),
                                           options.collectionStopped);
  // Damage found while opening is counted only now, because the counters are reached through the
  // new object.
  made->countDamage(damaged);
  made->updateBytes();
  log::Info("<tsdb> Spool {} procID={} holds {} batches", path, processID, made->spool_->Batches());
  return made;
}

BatchSpool::BatchSpool(IDt processID, std::unique_ptr<spool::Spool> store,
                       std::shared_ptr<ProcessCounters> counters,
                       std::shared_ptr<const std::atomic<bool>> collectionStopped)
    : processID_(processID),
      spool_(std::move(store)),
      counters_(std::move(counters)),
      collectionStopped_(std::move(collectionStopped)) {}

// True means the batch is dealt with, either stored or counted as dropped; false means it was
// neither, so it is still the caller's to handle.
bool BatchSpool::Keep(const storage::PointBatch& batch, std::string_view why) {
  // The disk is nearly full: the spool must not fill it further.
  if (collectionStopped_ && collectionStopped_->load()) return false;
  const std::size_t points = batch.Points.size();
  auto appended = spool_->Append(batch);
  updateBytes();
  if (!appended) {
    // InvalidInput is treated as a batch too large for the spool, which another attempt would not
    // change, so it is counted as lost and reported as dealt with.
    if (appended.error().Kind() != brix::ErrorKind::InvalidInput) {
      log::Error("<tsdb> Can't spool batch of {} points for {} procID={} err: {}", points,
                 batch.RetentionPolicy, processID_, appended.error());
      return false;
    }
    counters_->CountDropped(DropReason::SpoolFull, points);
    log::Error("<tsdb> Batch of {} points for {} procID={} is larger than the spool, dropped",
               points, batch.RetentionPolicy, processID_);
    return true;
  }
  // Making room can push out older batches. If two batches of 500 points go, 1000 points count as
  // dropped, and the new batch still counts as spooled below.
  if (appended->batches > 0) {
    counters_->CountDropped(DropReason::SpoolFull, appended->points);
    log::Error("<tsdb> Spool of procID={} is full: dropped the {} oldest batches, {} points lost",
               processID_, appended->batches, appended->points);
  }
  counters_->CountSpooled(points);
  log::Warn("<tsdb> Spooled batch of {} points for {} procID={}: {}", points, batch.RetentionPolicy,
            processID_, why);
  return true;
}

std::optional<spool::SpooledBatch> BatchSpool::Oldest() {
  spool::DamageTally damaged;
  auto oldest = spool_->Oldest(damaged);
  // Counted before the result is checked, so damage met on the way is recorded even when the read
  // itself fails.
  countDamage(damaged);
  if (!oldest) {
    log::Error("<tsdb> Can't read spool procID={} err: {}", processID_, oldest.error());
    return std::nullopt;
  }
  if (damaged.records > 0) updateBytes();
  return std::move(*oldest);
}

// After false the batch may still be in the spool, so a later Oldest can return it again.
bool BatchSpool::Remove(std::int64_t id) {
  auto removed = spool_->Remove(id);
  updateBytes();
  if (removed) return true;
  log::Error("<tsdb> Can't remove replayed batch {} from spool procID={} err: {}", id, processID_,
             removed.error());
  return false;
}

void BatchSpool::countDamage(const spool::DamageTally& damaged) const {
  // Callers pass their tally unconditionally; one without records changes no counter and logs
  // nothing.
  if (damaged.records == 0) return;
  counters_->CountDropped(DropReason::SpoolDamaged, damaged.points);
  log::Error("<tsdb> Spool of procID={} held {} damaged batches: removed, {} points lost",
             processID_, damaged.records, damaged.points);
}

}  // namespace skelmor::pipeline
