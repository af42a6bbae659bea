// The in-memory aggregator of high-frequency series.
//
// Meters and sensors report far more often than the database needs. The aggregator keeps the
// readings of each series and, once per aggregation interval, publishes one point per series on
// its output queue: a mean, the last value, a minimum, maximum or sum, or, for a running energy
// total, the increase since the previous publication. An unchanged result is published again only
// after the republish interval.
//
// Tasks: the caller of AddDataPoint (a process's delivery task); the input task, which moves
// points from the input queue into the series; the tick task, which runs the aggregates pass and
// then the difference pass every aggregation interval; the consumers of OutputChannel(). `mux`
// guards every series; the input task holds it for one point, each pass for its whole run,
// including its waits for room on the output queue. A slow consumer therefore stalls the input
// task, the input queue fills, and AddDataPoint drops points after its wait: the caller is never
// held up longer than that.
//
// Lifetime: the tasks start in the constructor and run until the aggregator is destroyed. The
// destructor closes both queues and joins the tasks; consumers of OutputChannel() must have
// stopped before that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brixlib/bounded_queue.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/task.hpp"
#include "brixlib/time_text.hpp"
#include "storage/point.hpp"

namespace skelmor::pipeline::aggregation {

// Aggregation codes (DataPoint::AggregationFunc); any other code keeps nothing.
inline constexpr std::uint8_t kMean = 1;
inline constexpr std::uint8_t kLast = 2;
inline constexpr std::uint8_t kMin = 3;
inline constexpr std::uint8_t kMax = 4;
inline constexpr std::uint8_t kDiff = 5;
inline constexpr std::uint8_t kSum = 6;

// Per-point flags.
struct SProfile {
  // A running total that the meter advances once an hour.
  bool HourlyAccumulatedValue = false;
};

// The aggregator's point.
struct DataPoint {
  std::string MeasurementName;
  std::string SeriesID;  // key of the series
  storage::TagMap Tags;
  storage::FieldMap Fields;  // the field "value" carries the reading
  std::uint8_t AggregationFunc = 0;
  std::optional<storage::FieldValue> Value;  // the reading; only a float is accepted
  // brixlib's zero time (the default) stands for "when the reading is taken".
  brix::TimePoint Time = brix::kZeroTime;
  SProfile Profile;
};

// State of one series.
struct SValues {
  std::vector<double> values;        // readings kept since the last tick
  DataPoint dataPointMeta;           // template of the published point; Value holds the last result
  brix::TimePoint lastReportedAt{};  // time of the latest reading
  brix::TimePoint lastPublishedAt = brix::kZeroTime;  // last publication by the aggregates pass
};

// Settings a test changes; the defaults are those of the running service.
struct AggregatorOptions {
  std::function<brix::TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds addTimeout{1000};  // AddDataPoint's wait for room
};

class DataPointAggregator {
 public:
  static constexpr std::size_t kQueueCapacity = 20;
  static constexpr std::chrono::seconds kDefaultAggregationInterval{60};
  static constexpr std::chrono::seconds kDefaultRepublishInterval{300};

  // Starts the input task and the tick task. A republish interval of zero never publishes an
  // unchanged result again.
  explicit DataPointAggregator(
      std::chrono::nanoseconds aggregationInterval = kDefaultAggregationInterval,
      std::chrono::nanoseconds republishInterval = kDefaultRepublishInterval,
      AggregatorOptions options = {});
  ~DataPointAggregator();
  DataPointAggregator(const DataPointAggregator&) = delete;
  DataPointAggregator& operator=(const DataPointAggregator&) = delete;

  // Offers the point to the input queue, waiting up to one second for room; after that the
  // point is dropped with the error line "inputChannel overflow". Safe from any thread.
  void AddDataPoint(DataPoint point);

  // Totals since construction (relaxed reads): points AddDataPoint took in, and points it dropped
  // on a full input queue.
  std::uint64_t InputAccepted() const { return inputAccepted.load(std::memory_order_relaxed); }
  std::uint64_t InputOverflows() const { return inputOverflows.load(std::memory_order_relaxed); }

  // The published points; each reaches exactly one of the consumers.
  brix::BoundedQueue<DataPoint>& OutputChannel() { return outputChannel; }

  // Runs one tick (both passes) on the caller's thread, under the tick task's fault guard.
  void RunTickForTest();
  // Waits until the input task has taken in every point accepted so far; false on timeout.
  bool WaitInputForTest(std::chrono::milliseconds timeout);
  // A copy of one series' state.
  std::optional<SValues> SeriesForTest(const std::string& seriesID) const;

 private:
  void startInputStreamProcessor(std::stop_token stop);
  bool tick();
  void addReading(DataPoint point);
  void calculateAndPublishAggregates();
  void calculateDifferenceInGrowingSeriesAndPublish();
  // Waits for room on the output queue; gives up only when the queue is closed.
  void publish(const DataPoint& point);
  bool shouldRepublish(const SValues& s) const;

  const std::chrono::nanoseconds aggregationInterval;
  const std::chrono::nanoseconds republishInterval;
  const AggregatorOptions options;

  mutable std::mutex mux;
  std::unordered_map<std::string, SValues> series;  // guarded by mux; entries never removed

  // Points accepted by AddDataPoint and taken in by the input task (also WaitInputForTest), and
  // points AddDataPoint dropped.
  std::atomic<std::uint64_t> inputAccepted{0};
  std::atomic<std::uint64_t> inputHandled{0};
  std::atomic<std::uint64_t> inputOverflows{0};

  brix::BoundedQueue<DataPoint> inputChannel{kQueueCapacity};
  brix::BoundedQueue<DataPoint> outputChannel{kQueueCapacity};
  // Last, so that they stop before the queues and the series go.
  std::jthread inputTask;
  brix::Ticker tickTask;
};

// The increase over consecutive readings; a drop is a meter reset that adds nothing (logged with
// the series' "dev_id" tag). Zero with fewer than 2 readings; never negative.
double calculateDifference(std::span<const double> readings, const DataPoint& series);

// The extreme outliers (beyond 3 interquartile ranges from the quartiles) among the readings;
// none with fewer than 2 readings. Fails only on an empty list.
[[nodiscard]] brix::Result<std::vector<double>> findOutliers(std::span<const double> readings);

// The readings, in order, without zeros and extreme outliers.
std::vector<double> filterSeries(std::span<const double> readings);

}  // namespace skelmor::pipeline::aggregation
