/*
 * Folds the outcome of written batches into running totals and hands them to readers. The atomic
 * figures are updated first, without a lock, and the points per retention policy afterwards under
 * targetsMutex_, so a reader in between can see one moved and not the other. Transport figures are
 * added up on request from the attached transport and the totals saved from its predecessors.
 */
#include "pipeline/process_counters.hpp"

namespace skelmor::pipeline {
namespace {

// A failed exchange reloads seen, so the loop goes on only while the candidate is still larger.
// With 5 stored and 7 and 9 racing, 9 remains whichever thread goes first.
void raiseTo(std::atomic<std::int64_t>& value, std::int64_t candidate) {
  std::int64_t seen = value.load(std::memory_order_relaxed);
  while (seen < candidate &&
         !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
  }
}

}  // namespace

void ProcessCounters::CountWritten(std::string_view retentionPolicy, std::size_t points,
                                   std::chrono::nanoseconds latency, brix::TimePoint newestPoint) {
  batchesWritten_.fetch_add(1, std::memory_order_relaxed);
  lastLatencyNs_.store(latency.count(), std::memory_order_relaxed);
  raiseTo(maxLatencyNs_, latency.count());
  // An empty batch has no newest point, so its time stamp must not move the mark.
  if (points > 0) {
    raiseTo(lastPointNs_,
            std::chrono::duration_cast<std::chrono::nanoseconds>(newestPoint.time_since_epoch())
                .count());
  }
  std::lock_guard lock(targetsMutex_);
  auto target = pointsByTarget_.find(retentionPolicy);
  if (target == pointsByTarget_.end()) {
    target = pointsByTarget_.emplace(std::string(retentionPolicy), 0).first;
  }
  target->second += points;
}

std::map<std::string, std::uint64_t> ProcessCounters::PointsWritten() const {
  std::lock_guard lock(targetsMutex_);
  return {pointsByTarget_.begin(), pointsByTarget_.end()};
}

std::optional<brix::TimePoint> ProcessCounters::LastPointTime() const {
  const std::int64_t ns = lastPointNs_.load(std::memory_order_relaxed);
  if (ns == kNoPoint) return std::nullopt;
  return brix::TimePoint(
      std::chrono::duration_cast<brix::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

void ProcessCounters::AttachTransport(std::shared_ptr<const brix::MqttTransport> next) {
  std::lock_guard lock(transportMutex_);
  // The old figures are saved under the same lock that swaps the pointer, so a concurrent
  // TransportTotals sees them in one place or the other.
  if (transport_) {
    const brix::TransportStats last = transport_->Stats();
    replacedTotals_.received += last.received;
    replacedTotals_.dropped += last.dropped;
    replacedTotals_.decodeFailures += last.decodeFailures;
  }
  transport_ = std::move(next);
}

brix::TransportStats ProcessCounters::TransportTotals() const {
  std::lock_guard lock(transportMutex_);
  brix::TransportStats totals = replacedTotals_;
  totals.queueDepth = 0;
  if (transport_) {
    const brix::TransportStats now = transport_->Stats();
    totals.received += now.received;
    totals.dropped += now.dropped;
    totals.decodeFailures += now.decodeFailures;
    totals.queueDepth = now.queueDepth;
  }
  return totals;
}

}  // namespace skelmor::pipeline
