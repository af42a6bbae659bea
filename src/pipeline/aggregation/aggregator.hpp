// The in-memory aggregator of high-frequency series.
//
// Meters and sensors report far more often than the database needs. The aggregator keeps the
// readings of each series and, once per aggregation interval, publishes one point per series: a
// mean, the last value, a minimum, maximum or sum, or, for a running energy total, the increase
// since the previous publication. An unchanged result is published again only after the republish
// interval.
//
// The aggregator has no tasks of its own. Its owner's intake calls AddDataPoint, which updates the
// series in place; its owner's timer calls Tick every AggregationInterval() and takes the
// published points. `mux` guards every series; AddDataPoint holds it for one reading, Tick for its
// two passes, which only compute: nothing waits for a consumer under the lock, so the intake is
// never held up by a slow writer. All operations are safe from any thread.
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
#include <unordered_map>
#include <vector>

#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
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
};

class DataPointAggregator {
 public:
  static constexpr std::chrono::seconds kDefaultAggregationInterval{60};
  static constexpr std::chrono::seconds kDefaultRepublishInterval{300};

  // A republish interval of zero never publishes an unchanged result again. The aggregation
  // interval is the period at which the owner calls Tick.
  explicit DataPointAggregator(
      std::chrono::nanoseconds aggregationInterval = kDefaultAggregationInterval,
      std::chrono::nanoseconds republishInterval = kDefaultRepublishInterval,
      AggregatorOptions options = {});
  DataPointAggregator(const DataPointAggregator&) = delete;
  DataPointAggregator& operator=(const DataPointAggregator&) = delete;

  // Takes the reading into its series at once, on the caller's thread: a reading that is not a
  // float is dropped with the warning "<aggr> Value is not float value = ...". Never waits for a
  // tick's consumer. A fault (of the clock) reaches the caller.
  void AddDataPoint(DataPoint point);

  // The points a tick publishes, in the order published. The tick hands them to its caller, which
  // appends them to the batches: there is no queue to drain any more.
  using OutputChannel = std::vector<DataPoint>;

  // Runs one tick: the aggregates pass, then the difference pass, under the tick's fault guard
  // ("panic in NewDataPointAggregator: "). The published points, copies in the order published,
  // are appended to `outputChannel`. False after a fault (seen only under a test hook).
  bool Tick(OutputChannel& outputChannel);

  std::chrono::nanoseconds AggregationInterval() const { return aggregationInterval; }

  // Totals since construction (relaxed reads): points AddDataPoint took in, and points lost on
  // the way in. None are lost: AddDataPoint never waits and never drops for want of room, so the
  // second total stays 0 (the stats report keeps the key).
  std::uint64_t InputAccepted() const { return inputAccepted_.load(std::memory_order_relaxed); }
  std::uint64_t InputOverflows() const { return 0; }

  // A copy of one series' state.
  std::optional<SValues> SeriesForTest(const std::string& seriesID) const;

 private:
  void calculateAndPublishAggregates(std::vector<DataPoint>& published);
  void calculateDifferenceInGrowingSeriesAndPublish(std::vector<DataPoint>& published);
  bool shouldRepublish(const SValues& s) const;

  const std::chrono::nanoseconds aggregationInterval;
  const std::chrono::nanoseconds republishInterval;
  const AggregatorOptions options_;

  mutable std::mutex mux;
  std::unordered_map<std::string, SValues> series;  // guarded by mux; entries never removed

  std::atomic<std::uint64_t> inputAccepted_{0};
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
