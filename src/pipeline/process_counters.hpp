// Running totals of one collection process, kept from the process's creation on (across its own
// Stop/Start and across the new transport and writer of every Init).
//
// The per-message counters are relaxed atomics: the intake only adds to them and a reader wants a
// recent figure, not one consistent with the others. The points written by retention target take
// a small lock (`targetsMutex_`), once per written batch on the writer task. The transport figures
// come from the process's current transport plus the totals of the transports it replaced
// (`transportMutex_`). Both locks are leaves: nothing else is taken or called while they are held,
// except the current transport's Stats(), which only reads its counters.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brixlib/mqtt_transport.hpp"
#include "brixlib/time_text.hpp"

namespace skelmor::pipeline {

// Why the writer lost a batch's points (the transport's and the aggregator's own overflows are
// counted where they happen).
enum class DropReason : std::size_t {
  BatchAttempts,      // every attempt failed for a passing reason
  WaitingBound,       // the oldest waiting batch, evicted by the bound of waiting batches
  ParseError,         // refused: "unable to parse"
  FieldTypeConflict,  // refused: "field type conflict"
  MissingPolicy,      // refused: "retention policy not found"
  SpoolFull,          // the oldest spooled batches, evicted by the spool's bound
  SpoolDamaged,       // spooled batches found damaged on disk
};
inline constexpr std::size_t kDropReasonCount = 7;

class ProcessCounters {
 public:
  // The intake: messages the filters refused, messages the transform refused.
  void CountFilteredOut() { filteredOut_.fetch_add(1, std::memory_order_relaxed); }
  void CountTransformError() { transformErrors_.fetch_add(1, std::memory_order_relaxed); }

  // The writer: points of a batch that will never be stored, and why.
  void CountDropped(DropReason reason, std::size_t points) {
    dropped_[static_cast<std::size_t>(reason)].fetch_add(points, std::memory_order_relaxed);
  }
  // A batch the storage took: its points under its retention target, the duration of the
  // successful write, and the newest time stamp among its points.
  void CountWritten(std::string_view retentionPolicy, std::size_t points,
                    std::chrono::nanoseconds latency, brix::TimePoint newestPoint);

  // The spool: points kept on disk, points of spooled batches the storage took later, and the
  // spool's size on disk now.
  void CountSpooled(std::size_t points) { spooled_.fetch_add(points, std::memory_order_relaxed); }
  void CountReplayed(std::size_t points) { replayed_.fetch_add(points, std::memory_order_relaxed); }
  void SetSpoolBytes(std::uint64_t bytes) { spoolBytes_.store(bytes, std::memory_order_relaxed); }

  // Makes `transport` the current one; the totals of the one it replaces are kept. Call after
  // the replaced transport has stopped, so that its totals are final.
  void AttachTransport(std::shared_ptr<const brix::MqttTransport> transport);
  // The current transport's figures plus the totals of those before it; the queue depth is the
  // current transport's alone. Zero before the first transport.
  brix::TransportStats TransportTotals() const;

  std::uint64_t FilteredOut() const { return filteredOut_.load(std::memory_order_relaxed); }
  std::uint64_t TransformErrors() const { return transformErrors_.load(std::memory_order_relaxed); }
  std::uint64_t Dropped(DropReason reason) const {
    return dropped_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  }
  std::uint64_t PointsSpooled() const { return spooled_.load(std::memory_order_relaxed); }
  std::uint64_t PointsReplayed() const { return replayed_.load(std::memory_order_relaxed); }
  std::uint64_t SpoolBytes() const { return spoolBytes_.load(std::memory_order_relaxed); }
  std::uint64_t BatchesWritten() const { return batchesWritten_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds LastWriteLatency() const {
    return std::chrono::nanoseconds(lastLatencyNs_.load(std::memory_order_relaxed));
  }
  std::chrono::nanoseconds MaxWriteLatency() const {
    return std::chrono::nanoseconds(maxLatencyNs_.load(std::memory_order_relaxed));
  }
  // Points stored per retention target; targets that never stored a point are absent.
  std::map<std::string, std::uint64_t> PointsWritten() const;
  // The newest time stamp among the stored points; none before the first stored point.
  std::optional<brix::TimePoint> LastPointTime() const;

 private:
  static constexpr std::int64_t kNoPoint = INT64_MIN;

  std::atomic<std::uint64_t> filteredOut_{0};
  std::atomic<std::uint64_t> transformErrors_{0};
  std::array<std::atomic<std::uint64_t>, kDropReasonCount> dropped_{};
  std::atomic<std::uint64_t> batchesWritten_{0};
  std::atomic<std::uint64_t> spooled_{0};
  std::atomic<std::uint64_t> replayed_{0};
  std::atomic<std::uint64_t> spoolBytes_{0};
  std::atomic<std::int64_t> lastLatencyNs_{0};
  std::atomic<std::int64_t> maxLatencyNs_{0};
  std::atomic<std::int64_t> lastPointNs_{kNoPoint};  // since the epoch

  mutable std::mutex targetsMutex_;
  std::map<std::string, std::uint64_t, std::less<>> pointsByTarget_;  // guarded by targetsMutex_

  mutable std::mutex transportMutex_;
  std::shared_ptr<const brix::MqttTransport> transport_;  // guarded by transportMutex_
  brix::TransportStats replacedTotals_;                   // guarded by transportMutex_
};

}  // namespace skelmor::pipeline
