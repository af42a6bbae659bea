/*
 * Points are gathered into one batch per name and passed to the current writer when a batch fills
 * up or on Flush. writeMutex guards the storage, the writer and the batches; a batch and the
 * writer it goes to are taken under one lock, then submitted after its release. The lifecycle
 * calls Replace to detach the old pair, Open to start collecting, and TakeWriter to end. While
 * batchPoints is absent, Append drops its points.
 */
#include "pipeline/batches.hpp"

#include "brixlib/log.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;

// The name serves both as the key in batchPoints and as the retention policy the batch is written
// under.
storage::PointBatch newBatch(std::string_view name, const std::string& database) {
  return storage::PointBatch{
      .Database = database, .RetentionPolicy = std::string(name), .Precision = "ns"};
}

}  // namespace

// The old storage and writer are returned rather than released here: destroying a writer joins its
// task, which must not happen under writeMutex.
std::pair<std::shared_ptr<storage::DataStorage>, std::shared_ptr<BatchWriter>> Batches::Replace(
    std::shared_ptr<storage::DataStorage> made) {
  std::lock_guard lock(writeMutex);
  batchPoints.reset();  // points not yet written are lost with a new Init
  return {std::exchange(storage, std::move(made)), std::exchange(writer_, nullptr)};
}

void Batches::Open(std::shared_ptr<BatchWriter> fresh) {
  std::lock_guard lock(writeMutex);
  // Replaces any existing set, so batches made by InitBatchPoint before this call are gone. A
  // previous writer should already have been taken out, else it could be destroyed under the lock.
  batchPoints.emplace();
  writer_ = std::move(fresh);
}

std::shared_ptr<BatchWriter> Batches::TakeWriter(std::vector<storage::PointBatch>* open) {
  std::lock_guard lock(writeMutex);
  // The batches stay in place, empty, so later points still gather but have no writer to go to.
  // Without `open`, the points collected so far stay too.
  if (open && batchPoints) *open = takeBatchesLocked();
  return std::exchange(writer_, nullptr);
}

bool Batches::HasWriter() const {
  std::lock_guard lock(writeMutex);
  return writer_ != nullptr;
}

std::shared_ptr<storage::DataStorage> Batches::Storage() const {
  std::lock_guard lock(writeMutex);
  return storage;
}

brix::Result<void> Batches::InitBatchPoint(std::string_view name, const std::string& database) {
  log::Trace("Init new batch point {}", name);
  storage::PointBatch fresh = newBatch(name, database);
  std::lock_guard lock(writeMutex);
  if (!batchPoints) batchPoints.emplace();
  if (auto found = batchPoints->find(name); found != batchPoints->end()) {
    // Points already gathered under this name are discarded with the old batch.
    found->second = std::move(fresh);
  } else {
    batchPoints->emplace(std::string(name), std::move(fresh));
  }
  return {};
}

void Batches::Append(std::string_view name, std::string_view measurement, storage::Point point,
                     const std::string& database, long batchMaxSize) {
  log::Trace("<tsdb> pID={} Write '{}' into {}", processID_, measurement, name);
  std::vector<storage::PointBatch> due;
  std::shared_ptr<BatchWriter> target;
  bool uninitialised = false;
  {
    std::lock_guard lock(writeMutex);
    if (!batchPoints) {
      uninitialised = true;  // reported below: nothing to write through before Init
    } else {
      auto batch = batchPoints->find(name);
      if (batch == batchPoints->end()) {
        // `database` counts only when the batch is created; for an existing batch the argument is
        // ignored.
        batch = batchPoints->emplace(std::string(name), newBatch(name, database)).first;
      }
      batch->second.Points.push_back(std::move(point));
      // The signed comparison lets a limit of 0 or less hand over every point at once; as an
      // unsigned value, a negative limit would never be reached.
      if (static_cast<long>(batch->second.Points.size()) >= batchMaxSize) {
        // A full batch takes every other waiting point with it.
        due = takeBatchesLocked();
        // The copy keeps the writer alive after the unlock, even if Replace detaches it meanwhile.
        target = writer_;
      }
    }
  }
  if (uninitialised) {
    log::Debug("<tsdb> pID={} is not initialized, point '{}' dropped", processID_, measurement);
    return;
  }
  handOver(std::move(due), target);
}

// Needs writeMutex held and batchPoints present. With batches of 3, 1 and 0 points it returns two
// and leaves fresh ones with room for 3 and 1; the empty one is untouched.
std::vector<storage::PointBatch> Batches::takeBatchesLocked() {
  std::vector<storage::PointBatch> due;
  for (auto& [name, batch] : *batchPoints) {
    if (batch.Points.empty()) continue;
    storage::PointBatch fresh = newBatch(name, batch.Database);
    // The batch just taken predicts the next one's size; a full one is BatchMaxSize.
    fresh.Points.reserve(batch.Points.size());
    due.push_back(std::exchange(batch, std::move(fresh)));
  }
  return due;
}

// Called without writeMutex, since Submit takes the writer's own lock and may log. Without a
// writer the points are lost.
void Batches::handOver(std::vector<storage::PointBatch> due,
                       const std::shared_ptr<BatchWriter>& target) const {
  for (storage::PointBatch& batch : due) {
    log::Trace("Init new batch point {}", batch.RetentionPolicy);
    if (target) {
      target->Submit(std::move(batch));
    } else {
      log::Debug("<tsdb> pID={} has no writer, batch of {} points not written", processID_,
                 batch.Points.size());
    }
  }
}

void Batches::Flush() {
  std::vector<storage::PointBatch> due;
  std::shared_ptr<BatchWriter> target;
  {
    std::lock_guard lock(writeMutex);
    if (!batchPoints) return;
    due = takeBatchesLocked();
    target = writer_;
  }
  handOver(std::move(due), target);
}

bool Batches::WaitWriterIdleForTest(std::chrono::milliseconds timeout) const {
  std::shared_ptr<BatchWriter> current;
  {
    std::lock_guard lock(writeMutex);
    // Copied so that the wait does not hold writeMutex and block Append. Points in batches still
    // filling are not waited for.
    current = writer_;
  }
  return !current || current->WaitIdleForTest(timeout);
}

std::map<std::string, std::size_t> Batches::SizesForTest() const {
  std::map<std::string, std::size_t> sizes;
  std::lock_guard lock(writeMutex);
  if (batchPoints) {
    for (const auto& [name, batch] : *batchPoints) sizes[name] = batch.Points.size();
  }
  return sizes;
}

}  // namespace skelmor::pipeline
