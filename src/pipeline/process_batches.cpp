// Batching of a collection process: the batches per retention policy, the hand-over of due
// batches to the writer, the flush task and the aggregator worker.
#include "brixlib/log.hpp"
#include "pipeline/process.hpp"
#include "pipeline/aggregation/fault_guard.hpp"
#include "storage/retention_naming.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;

storage::PointBatch newBatch(std::string_view name, const std::string& database) {
  return storage::PointBatch{
      .Database = database, .RetentionPolicy = std::string(name), .Precision = "ns"};
}

}  // namespace

// The batch is built before the lock is taken: configSnapshot needs the config lock, which must
// not be held together with writeMutex. This call also creates the batch map itself, and until
// that exists writeInto drops points and flushBatches does nothing.
brix::Result<void> Process::InitBatchPoint(std::string_view name) {
  log::Trace("Init new batch point {}", name);
  storage::PointBatch fresh = newBatch(name, configSnapshot()->InfluxDB);
  std::lock_guard lock(writeMutex);
  if (!batchPoints) batchPoints.emplace();
  // Points still waiting under this name go with the old batch; they are not handed to the writer.
  if (auto found = batchPoints->find(name); found != batchPoints->end()) {
    found->second = std::move(fresh);
  } else {
    batchPoints->emplace(std::string(name), std::move(fresh));
  }
  return {};
}

void Process::Write(DataPoint dataPoint) {
  const auto record = configSnapshot();
  const std::string_view name =
      storage::ResolveWriteRetentionPolicyName(dataPoint.MeasurementName, record->Profile);
  // Only Point is moved out, so the view of MeasurementName stays valid while dataPoint lives,
  // which is until writeInto returns.
  writeInto(name, dataPoint.MeasurementName, std::move(dataPoint.Point), *record);
}

void Process::WriteDirect(std::string_view name, std::optional<storage::Point> point) {
  if (!point) {
    log::Info("<tsdb> Empty data point name={}", name);
    return;
  }
  // A copy, because the point is moved away in the next call and a view into it could no longer be
  // relied on for the log lines.
  const std::string measurement = point->Name();
  writeInto(name, measurement, std::move(*point), *configSnapshot());
}

// Append, size check and taking the due batches happen under one lock, so two threads cannot take
// the same points. Handing over and the debug line wait until the lock is released, which keeps
// other writers from being held up.
void Process::writeInto(std::string_view name, std::string_view measurement, storage::Point point,
                        const ProcessConfig& record) {
  log::Trace("<tsdb> pID={} Write '{}' into {}", id, measurement, name);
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
        batch = batchPoints->emplace(std::string(name), newBatch(name, record.InfluxDB)).first;
      }
      batch->second.Points.push_back(std::move(point));
      // The size is counted after the append: with BatchMaxSize 1000 the 1000th point triggers the
      // hand-over. With 0 or less each point does so at once. The cast keeps the comparison
      // signed, as a negative limit would otherwise turn into a huge one.
      if (static_cast<long>(batch->second.Points.size()) >= record.BatchMaxSize) {
        // A full batch takes every other waiting point with it.
        due = takeBatchesLocked();
        // The shared pointer is copied under the lock, so the writer stays alive through the
        // hand-over even if the member is replaced meanwhile.
        target = writer;
      }
    }
  }
  if (uninitialised) {
    log::Debug("<tsdb> pID={} is not initialized, point '{}' dropped", id, measurement);
    return;
  }
  handOver(std::move(due), target);
}

// The caller must hold writeMutex and have checked that batchPoints is set. Empty batches are
// skipped, so the writer gets none of them.
std::vector<storage::PointBatch> Process::takeBatchesLocked() {
  std::vector<storage::PointBatch> due;
  for (auto& [name, batch] : *batchPoints) {
    if (batch.Points.empty()) continue;
    // The database comes from the batch being replaced, not from the current record, so a changed
    // InfluxDB reaches an existing name only through InitBatchPoint.
    storage::PointBatch fresh = newBatch(name, batch.Database);
    // The batch just taken predicts the next one's size; a full one is BatchMaxSize.
    fresh.Points.reserve(batch.Points.size());
    due.push_back(std::exchange(batch, std::move(fresh)));
  }
  return due;
}

// Call without writeMutex held. With a null target the points are lost when due goes out of scope.
void Process::handOver(std::vector<storage::PointBatch> due,
                       const std::shared_ptr<BatchWriter>& target) {
  for (storage::PointBatch& batch : due) {
    log::Trace("Init new batch point {}", batch.RetentionPolicy);
    if (target) {
      target->Submit(std::move(batch));
    } else {
      log::Debug("<tsdb> pID={} has no writer, batch of {} points not written", id,
                 batch.Points.size());
    }
  }
}

// Takes batches whatever their size, so points of a slow measurement do not wait for a full batch.
void Process::flushBatches() {
  std::vector<storage::PointBatch> due;
  std::shared_ptr<BatchWriter> target;
  {
    std::lock_guard lock(writeMutex);
    if (!batchPoints) return;
    due = takeBatchesLocked();
    target = writer;
  }
  handOver(std::move(due), target);
}

// The callback keeps a bare this pointer, so the ticker must be stopped before the process goes
// away.
brix::Ticker Process::newFlushTask(std::chrono::milliseconds period) {
  // A fault ends the ticks (the service ends with it, but under a test hook the task just ends).
  return brix::Ticker(period, [this, guard = fmt::format("panic in Start process ID={}: ", id)] {
    return aggregation::RunGuarded(guard, [this] { flushBatches(); });
  });
}

void Process::StartAggregatorWorker() {
  std::call_once(aggregatorWorkerStarted, [this] {
    aggregatorWorker = std::jthread([this](std::stop_token stop) { runAggregatorWorker(stop); });
  });
}

void Process::runAggregatorWorker(std::stop_token stop) {
  aggregation::RunGuarded("panic in StartAggregatorWorker: ", [&] {
    while (true) {
      auto published = rawAggregator.OutputChannel().Pop(stop);
      if (!published) {
        // Pop returns nothing both on a stop request and when the channel yields no more. Only the
        // first is a normal end; the second is thrown, to be handled by RunGuarded like other
        // faults.
        if (stop.stop_requested()) return;
        throw std::runtime_error("<tsdb> Aggregator worker has QUIT");
      }
      log::Trace("<tsdb> New aggregator event name={}", published->MeasurementName);
      // Tags and Fields are moved, but the name is only passed, since the error-free path needs it
      // again for Write.
      auto point = storage::NewPoint(published->MeasurementName, std::move(published->Tags),
                                     std::move(published->Fields), published->Time);
      if (!point) {
        log::Error("<tsdb> Can't create DP. Error:{}", point.error());
        continue;
      }
      Write(DataPoint{.MeasurementName = std::move(published->MeasurementName),
                      .Point = std::move(*point)});
    }
  });
}

void Process::FlushForTest() { flushBatches(); }

bool Process::WaitWriterIdleForTest(std::chrono::milliseconds timeout) const {
  std::shared_ptr<BatchWriter> current;
  {
    std::lock_guard lock(writeMutex);
    // Only the pointer is fetched under the lock; waiting with it held would block each Write for
    // up to the timeout.
    current = writer;
  }
  return !current || current->WaitIdleForTest(timeout);
}

std::map<std::string, std::size_t> Process::BatchSizesForTest() const {
  std::map<std::string, std::size_t> sizes;
  std::lock_guard lock(writeMutex);
  if (batchPoints) {
    for (const auto& [name, batch] : *batchPoints) sizes[name] = batch.Points.size();
  }
  return sizes;
}

}  // namespace skelmor::pipeline
