/*
 * Submit queues batches under mu_, and one task takes them off, writes them to the storage and
 * replays what the spool holds. The task loops through nextWork, which picks a live batch, a
 * replay or the stop, and hands these to writeLive or replayOldest; both record through
 * noteWritten and noteStorageAway whether the storage answers, and this steers the next choice.
 * mu_ guards only the queues and closed_ and is released for storage and spool calls, so a slow
 * disk or server does not hold up Submit. pending_ rises when a batch is queued and falls once it
 * is written, spooled or dropped. Stop closes the queue before it ends the task, which then
 * settles the leftovers.
 */
#include "pipeline/batch_writer.hpp"

#include <algorithm>

#include "brixlib/log.hpp"
#include "pipeline/aggregation/fault_guard.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;

// An empty batch would give TimePoint::min(); Submit and Stop skip empty batches, so none is
// queued.
brix::TimePoint newestTime(const storage::PointBatch& batch) {
  brix::TimePoint newest = brix::TimePoint::min();
  for (const storage::Point& point : batch.Points) newest = std::max(newest, point.Time());
  return newest;
}

}  // namespace

// Callers read BatchAttempts as "may pass, try again". An error kind added later lands in the
// default, so it is retried and spooled until it gets a case of its own here.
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

// The task starts inside the initialiser list and may run before the constructor returns, so every
// member it uses must be declared, and so initialised, before task_.
BatchWriter::BatchWriter(IDt id, std::shared_ptr<storage::DataStorage> target,
                         OutcomeHandler handler, BatchWriterOptions settings,
                         std::shared_ptr<ProcessCounters> totals, std::shared_ptr<BatchSpool> disk)
    : processID_(id),
      storage_(std::move(target)),
      onOutcome_(std::move(handler)),
      options_(settings),
      counters_(totals ? std::move(totals) : std::make_shared<ProcessCounters>()),
      spool_(std::move(disk)),
      task_([this](std::stop_token stop) { run(stop); }) {}

BatchWriter::~BatchWriter() { Stop(); }

void BatchWriter::Submit(storage::PointBatch batch) {
  if (batch.Points.empty()) return;
  // With a bound of 0 each new batch would push itself out, hence at least 1.
  const std::size_t bound = std::max<std::size_t>(options_.maxWaitingBatches, 1);
  std::optional<storage::PointBatch> lost;
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    stopped = closed_;
    if (stopped) {
      lost = std::move(batch);
    } else {
      // Counted under the lock, before the task can take the batch: the task's later subtraction
      // can then never bring the unsigned counter below zero.
      pending_.fetch_add(1);
      waiting_.push_back(std::move(batch));
      if (waiting_.size() > bound) {
        storage::PointBatch oldest = std::move(waiting_.front());
        waiting_.pop_front();
        if (!spool_) {
          lost = std::move(oldest);
        } else {
          // The task spools the pushed-out batch; until it has, the batch is still in memory,
          // so those are bounded too.
          pushedOut_.push_back(std::move(oldest));
          // With a bound of 10 and a task that takes nothing, batches 1 to 10 wait, 11 to 20 push
          // ten into pushedOut_, and batch 21 makes it eleven, so batch 1 is lost.
          if (pushedOut_.size() > bound) {
            lost = std::move(pushedOut_.front());
            pushedOut_.pop_front();
          }
        }
      }
    }
  }
  // A loss needs no wake-up: the queue concerned already held a batch, and the Submit that put it
  // there notifies.
  if (!lost) {
    changed_.notify_all();
    return;
  }
  if (stopped) {
    log::Debug("<tsdb> Writer of procID={} is stopped, batch of {} points not written", processID_,
               lost->Points.size());
    return;
  }
  // Only a batch that had been queued is subtracted; one refused by a stopped writer was never
  // counted.
  pending_.fetch_sub(1);
  dropPushedOut(*lost);
}

// Leaves pending_ alone; both callers subtract the batch themselves.
void BatchWriter::dropPushedOut(const storage::PointBatch& batch) {
  counters_->CountDropped(DropReason::WaitingBound, batch.Points.size());
  log::Error(
      "<tsdb> Too many batches waiting to be written procID={}: dropped the oldest "
      "retention_policy={}, {} points lost",
      processID_, batch.RetentionPolicy, batch.Points.size());
}

// Must not be called from the outcome handler: that runs on the task, which would then join
// itself.
void BatchWriter::Stop(std::vector<storage::PointBatch> open) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // Set under the lock Submit checks it under, so no batch can join after this. The open
      // batches are queued before the stop request, else the task could end without seeing them.
      closed_ = true;
      for (storage::PointBatch& batch : open) {
        if (batch.Points.empty()) continue;
        pending_.fetch_add(1);
        waiting_.push_back(std::move(batch));
      }
    }
  }
  // The waits on changed_ take the stop token, so this request wakes them without a notify.
  task_.request_stop();
  if (task_.joinable()) task_.join();
  // Whatever the task did not take (it ended on a fault) is not written.
  std::lock_guard lock(mu_);
  pending_.fetch_sub(waiting_.size() + pushedOut_.size());
  waiting_.clear();
  pushedOut_.clear();
}

std::size_t BatchWriter::WaitingForTest() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void BatchWriter::run(std::stop_token stop) {
  // An exception in the loop also skips keepLeftovers, which is why Stop clears the queues again
  // after the join.
  aggregation::RunGuarded(fmt::format("panic in Start process ID={}: ", processID_), [&] {
    std::optional<storage::PointBatch> unfinished;
    while (true) {
      std::optional<storage::PointBatch> live;
      const Work work = nextWork(stop, live);
      if (work == Work::Stop) break;
      if (work == Work::Replay) {
        replayOldest();
        continue;
      }
      // A live batch was taken, so a spooled one may go first next time; replayOldest clears the
      // flag again.
      spooledTurn_ = true;
      if (!writeLive(*live, stop)) {
        // Still counted in pending_; keepLeftovers subtracts it.
        unfinished = std::move(live);
        break;
      }
      pending_.fetch_sub(1);
    }
    keepLeftovers(std::move(unfinished));
  });
}

BatchWriter::Work BatchWriter::nextWork(std::stop_token stop,
                                        std::optional<storage::PointBatch>& live) {
  std::unique_lock lock(mu_);
  const auto arrived = [this] { return !waiting_.empty() || !pushedOut_.empty(); };
  while (true) {
    // Comes first because it releases mu_: the stop request and the queues are read only after it,
    // when they are current.
    keepPushedOutLocked(lock);
    if (stop.stop_requested()) return Work::Stop;
    const bool spooled = spool_ && !spool_->Empty();
    const bool replayDue = spooled && Clock::now() >= nextReplay_;
    // While the storage is away a live batch is the better probe: it is tried first.
    const bool replayFirst = replayDue && !storageAway_ && spooledTurn_;
    if (!waiting_.empty() && !replayFirst) {
      live = std::move(waiting_.front());
      waiting_.pop_front();
      return Work::Live;
    }
    if (replayDue) return Work::Replay;
    if (spooled) {
      // Wakes at nextReplay_ even if nothing arrives, and the next round then finds the replay
      // due.
      changed_.wait_until(lock, stop, nextReplay_, arrived);
    } else {
      // No deadline is needed: only this task fills the spool, so it stays empty during the wait.
      changed_.wait(lock, stop, arrived);
    }
  }
}

// pushedOut_ is filled only when there is a spool, so spool_ is not null inside the loop. Callers
// must read guarded state afresh afterwards.
void BatchWriter::keepPushedOutLocked(std::unique_lock<std::mutex>& lock) {
  while (!pushedOut_.empty()) {
    storage::PointBatch batch = std::move(pushedOut_.front());
    // Taken off before the unlock, so that Submit cannot drop the same batch while it is being
    // spooled.
    pushedOut_.pop_front();
    lock.unlock();
    if (!spool_->Keep(batch, "too many batches waiting to be written")) dropPushedOut(batch);
    pending_.fetch_sub(1);
    lock.lock();
  }
}

bool BatchWriter::pause(std::stop_token stop) {
  // Fixed once, so interruptions do not lengthen the pause: a batch pushed out after 2 s of a 5 s
  // pause is spooled, and the wait goes on for the remaining 3 s.
  const Clock::time_point until = Clock::now() + options_.retryPause;
  std::unique_lock lock(mu_);
  while (true) {
    // The bound goes on pushing batches out during a pause: they are spooled at once.
    keepPushedOutLocked(lock);
    if (stop.stop_requested()) return false;
    if (Clock::now() >= until) return true;
    // Waits for pushedOut_ only; a newly waiting batch does not cut the pause short.
    changed_.wait_until(lock, stop, until, [this] { return !pushedOut_.empty(); });
  }
}

bool BatchWriter::writeLive(const storage::PointBatch& batch, std::stop_token stop) {
  log::Trace("<tsdb> Writing batch size={} retention_policy={} db={} procID={}",
             batch.Points.size(), batch.RetentionPolicy, batch.Database, processID_);
  // While the storage is away a batch gets one attempt before it joins the spool.
  const int attempts = spool_ && storageAway_ ? 1 : kWriteAttempts;
  std::optional<brix::Error> failure;
  std::chrono::nanoseconds latency{0};
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const auto began = Clock::now();
    auto written = storage_->WriteDataPoints(batch);
    // Times the last attempt alone, without earlier attempts or pauses.
    latency = Clock::now() - began;
    if (written) {
      // Clears the error of an earlier attempt, which would otherwise make this batch count as
      // failed.
      failure.reset();
      break;
    }
    failure = written.error();
    // A refusal or a single attempt ends without a pause. Five passing failures mean five pauses,
    // 25 s with the default retryPause.
    if (ClassifyWriteError(*failure) != DropReason::BatchAttempts || attempts == 1) break;
    log::Warn("Retrying writing batch err: {}", *failure);
    // The pause follows every passing failure, the last one included, so the next batch does
    // not meet the same outage at once. Stop ends it, and the attempts with it.
    if (!pause(stop)) return false;
  }
  if (!failure) {
    noteWritten(batch, latency);
    onOutcome_(WriteOutcome::Written);
    return true;
  }
  const brix::Error& error = *failure;
  if (const DropReason reason = ClassifyWriteError(error); reason != DropReason::BatchAttempts) {
    dropRefused(batch, reason, error);
    return true;
  }
  noteStorageAway();
  onOutcome_(WriteOutcome::LostConnection);
  if (spool_ &&
      spool_->Keep(batch, fmt::format("write failed, state LOST_CONNECTION err: {}", error))) {
    return true;
  }
  counters_->CountDropped(DropReason::BatchAttempts, batch.Points.size());
  log::Error("<tsdb> Batch Write error , batch is dropped.Changing state to LOST_CONNECTION {}",
             error);
  return true;
}

void BatchWriter::replayOldest() {
  // Set before any return, so even an unreadable spool gives the next turn to a waiting live
  // batch.
  spooledTurn_ = false;
  std::optional<spool::SpooledBatch> oldest = spool_->Oldest();
  if (!oldest) {
    // Unreadable for now (logged): no busy loop over a spool that keeps failing.
    if (!spool_->Empty()) nextReplay_ = Clock::now() + options_.probePause;
    return;
  }
  const storage::PointBatch& batch = oldest->batch;
  log::Trace("<tsdb> Replaying spooled batch size={} retention_policy={} db={} procID={}",
             batch.Points.size(), batch.RetentionPolicy, batch.Database, processID_);
  const auto began = Clock::now();
  auto written = storage_->WriteDataPoints(batch);
  const std::chrono::nanoseconds latency = Clock::now() - began;
  if (written) {
    // Removed only after the storage took it: an interruption in between repeats the batch rather
    // than losing it.
    const bool removed = spool_->Remove(oldest->id);
    counters_->CountReplayed(batch.Points.size());
    noteWritten(batch, latency);
    // Must follow noteWritten, which sets nextReplay_ to now and would cancel this pause; the
    // batch still in the spool would then be replayed at once.
    if (!removed) nextReplay_ = Clock::now() + options_.probePause;
    onOutcome_(WriteOutcome::Replayed);
    return;
  }
  const brix::Error& error = written.error();
  if (const DropReason reason = ClassifyWriteError(error); reason != DropReason::BatchAttempts) {
    // Sending it again cannot succeed: it leaves the spool with the line of its refusal.
    if (!spool_->Remove(oldest->id)) nextReplay_ = Clock::now() + options_.probePause;
    dropRefused(batch, reason, error);
    return;
  }
  // Probes fail every probePause for as long as the storage is away: a line and a state change
  // when it goes, not at every probe.
  if (storageAway_) {
    log::Debug("<tsdb> Replaying a spooled batch failed procID={} err: {}", processID_, error);
    noteStorageAway();
    return;
  }
  log::Warn("<tsdb> Replaying a spooled batch failed procID={} err: {}", processID_, error);
  noteStorageAway();
  onOutcome_(WriteOutcome::LostConnection);
}

void BatchWriter::dropRefused(const storage::PointBatch& batch, DropReason reason,
                              const brix::Error& error) {
  counters_->CountDropped(reason, batch.Points.size());
  switch (reason) {
    case DropReason::ParseError:
      log::Error("<tsdb> Batch Write error , unable to parse packet err: {}", error);
      break;
    case DropReason::FieldTypeConflict:
      log::Error("<tsdb> Field type conflict err: {}", error);
      break;
    default:
      log::Error("<tsdb> Retention policy not found err: {}", error);
      break;
  }
  onOutcome_(WriteOutcome::Rejected);
}

void BatchWriter::noteWritten(const storage::PointBatch& batch, std::chrono::nanoseconds latency) {
  counters_->CountWritten(batch.RetentionPolicy, batch.Points.size(), latency, newestTime(batch));
  storageAway_ = false;
  nextReplay_ = Clock::now();  // the storage is back: replay may go on at once
}

// Failed live batches come here too and put off the next probe: while one fails every 2 s, a
// probePause of 5 s never runs out, and the live batches do the probing.
void BatchWriter::noteStorageAway() {
  storageAway_ = true;
  nextReplay_ = Clock::now() + options_.probePause;  // the next probe
}

void BatchWriter::keepLeftovers(std::optional<storage::PointBatch> unfinished) {
  std::deque<storage::PointBatch> left;
  {
    std::lock_guard lock(mu_);
    if (unfinished) left.push_back(std::move(*unfinished));
    // Oldest first: the pushed-out batches came before those still waiting.
    std::move(pushedOut_.begin(), pushedOut_.end(), std::back_inserter(left));
    std::move(waiting_.begin(), waiting_.end(), std::back_inserter(left));
    pushedOut_.clear();
    waiting_.clear();
  }
  std::size_t lostBatches = 0;
  std::size_t lostPoints = 0;
  const Clock::time_point until = Clock::now() + options_.stopSpoolLimit;
  for (const storage::PointBatch& batch : left) {
    // The limit is checked before each Keep and does not interrupt one. With 8 batches left and a
    // limit of 1 s, if the third Keep ends at 1.1 s, three are kept and five counted as lost.
    const bool kept = spool_ && Clock::now() < until &&
                      spool_->Keep(batch, "the process stopped before it was written");
    if (!kept) {
      ++lostBatches;
      lostPoints += batch.Points.size();
    }
    pending_.fetch_sub(1);
  }
  // Without a spool this is the usual end of a stopped process: no line.
  if (spool_ && lostBatches > 0) {
    log::Warn("<tsdb> Writer of procID={} stopped: {} batches of {} points not written", processID_,
              lostBatches, lostPoints);
  }
}

// The count falls after the outcome handler has returned, so its effects are visible on true.
// Spooled batches are not counted, so a replay may still be running.
bool BatchWriter::WaitIdleForTest(std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (pending_.load() > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace skelmor::pipeline
