#include "pipeline/batch_writer.hpp"

#include <algorithm>

#include "brixlib/log.hpp"
#include "brixlib/task.hpp"
#include "pipeline/aggregation/fault_guard.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;

brix::TimePoint newestTime(const storage::PointBatch& batch) {
  brix::TimePoint newest = brix::TimePoint::min();
  for (const storage::Point& point : batch.Points) newest = std::max(newest, point.Time());
  return newest;
}

}  // namespace

DropReason ClassifyWriteError(const brix::Error& error) {
  switch (error.Kind()) {
    case brix::ErrorKind::Unparsable:
      return DropReason::ParseError;
    case brix::ErrorKind::FieldTypeConflict:
      return DropReason::FieldTypeConflict;
    case brix::ErrorKind::MissingTarget:
      return DropReason::MissingPolicy;
    default:
      return DropReason::BatchAttempts;
  }
}

BatchWriter::BatchWriter(IDt id, std::shared_ptr<storage::DataStorage> target,
                         OutcomeHandler handler, BatchWriterOptions settings,
                         std::shared_ptr<ProcessCounters> totals)
    : processID_(id),
      storage_(std::move(target)),
      onOutcome_(std::move(handler)),
      options_(settings),
      counters_(totals ? std::move(totals) : std::make_shared<ProcessCounters>()),
      waiting_(std::max<std::size_t>(settings.maxWaitingBatches, 1)),
      task_([this](std::stop_token stop) { run(stop); }) {}

BatchWriter::~BatchWriter() { Stop(); }

void BatchWriter::Submit(storage::PointBatch batch) {
  if (batch.Points.empty()) return;
  pending_.fetch_add(1);
  auto lost = waiting_.PushEvictingOldest(std::move(batch));
  if (!lost) return;
  pending_.fetch_sub(1);
  if (waiting_.Closed()) {
    log::Debug("<tsdb> Writer of procID={} is stopped, batch of {} points not written", processID_,
               lost->Points.size());
    return;
  }
  counters_->CountDropped(DropReason::WaitingBound, lost->Points.size());
  log::Error(
      "<tsdb> Too many batches waiting to be written procID={}: dropped the oldest "
      "retention_policy={}, {} points lost",
      processID_, lost->RetentionPolicy, lost->Points.size());
}

void BatchWriter::Stop() {
  task_.request_stop();
  waiting_.Close();
  if (task_.joinable()) task_.join();
  // Waiting batches are not written (like the batches still filling).
  while (waiting_.PopFor(std::chrono::milliseconds(0))) pending_.fetch_sub(1);
}

void BatchWriter::run(std::stop_token stop) {
  aggregation::RunGuarded(fmt::format("panic in Start process ID={}: ", processID_), [&] {
    while (auto batch = waiting_.Pop(stop)) {
      if (stop.stop_requested()) {  // Pop still hands out what is there
        pending_.fetch_sub(1);
        return;
      }
      writeBatch(*batch, stop);
      pending_.fetch_sub(1);
    }
  });
}

void BatchWriter::writeBatch(const storage::PointBatch& batch, std::stop_token stop) {
  log::Trace("<tsdb> Writing batch size={} retention_policy={} db={} procID={}",
             batch.Points.size(), batch.RetentionPolicy, batch.Database, processID_);
  std::optional<brix::Error> failure;
  std::chrono::nanoseconds latency{0};
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    const auto began = std::chrono::steady_clock::now();
    auto written = storage_->WriteDataPoints(batch);
    latency = std::chrono::steady_clock::now() - began;
    if (written) {
      failure.reset();
      break;
    }
    failure = written.error();
    if (ClassifyWriteError(*failure) != DropReason::BatchAttempts) break;
    log::Warn("Retrying writing batch err: {}", *failure);
    // The pause follows every passing failure, the last one included, so the next batch does
    // not meet the same outage at once. Stop ends it, and the batch with it.
    if (!brix::SleepFor(stop, options_.retryPause)) return;
  }
  if (!failure) {
    counters_->CountWritten(batch.RetentionPolicy, batch.Points.size(), latency, newestTime(batch));
    onOutcome_(WriteOutcome::Written);
    return;
  }
  const brix::Error& error = *failure;
  const DropReason reason = ClassifyWriteError(error);
  counters_->CountDropped(reason, batch.Points.size());
  switch (reason) {
    case DropReason::ParseError:
      log::Error("<tsdb> Batch Write error , unable to parse packet err: {}", error);
      onOutcome_(WriteOutcome::Rejected);
      break;
    case DropReason::FieldTypeConflict:
      log::Error("<tsdb> Field type conflict err: {}", error);
      onOutcome_(WriteOutcome::Rejected);
      break;
    case DropReason::MissingPolicy:
      log::Error("<tsdb> Retention policy not found err: {}", error);
      onOutcome_(WriteOutcome::Rejected);
      break;
    default:
      onOutcome_(WriteOutcome::LostConnection);
      log::Error("<tsdb> Batch Write error , batch is dropped.Changing state to LOST_CONNECTION {}",
                 error);
      break;
  }
}

bool BatchWriter::WaitIdleForTest(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace skelmor::pipeline
