/*
 * Collects readings into one state per series and, on each tick, turns those states into points
 * for the caller. AddDataPoint creates or updates a series entry; Tick then runs two passes over
 * the same map, each taking `mux` for itself, so a reading can arrive between them. The first pass
 * handles the codes that aggregate() knows and leaves kDiff series untouched for the second. The
 * first pass empties the buffer of each series it computes, while the second keeps the last
 * reading as the base of the next increase.
 */
#include "pipeline/aggregation/aggregator.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "brixlib/log.hpp"
#include "brixlib/value_text.hpp"
#include "pipeline/aggregation/fault_guard.hpp"

namespace skelmor::pipeline::aggregation {
namespace {

namespace log = brix::log;
using std::chrono::hours;
using std::chrono::nanoseconds;

// The test against this is a strict greater-than, so a latest reading exactly two hours old still
// counts.
constexpr auto kMaxDiffAge = hours(2);
// An increase above this in one tick is logged and not published; exactly 50 still goes out.
constexpr double kMaxIncrease = 50.0;

bool traceEnabled() { return log::Enabled(log::Level::Trace); }

// The name of a value's type as the warnings show it.
std::string_view typeName(const std::optional<storage::FieldValue>& value) {
  if (!value) return "<nil>";
  static constexpr std::array<std::string_view, 4> kNames = {"float64", "int64", "string", "bool"};
  // The array is indexed by the variant's alternative number, so its order must follow the
  // alternatives of storage::FieldValue.
  return kNames[value->index()];
}

// A duration such as "2h0m1s", "1m30.5s", "45s" or "250ms".
std::string durationText(nanoseconds d) {
  if (d == nanoseconds::zero()) return "0s";
  std::string sign = d < nanoseconds::zero() ? "-" : "";
  d = d < nanoseconds::zero() ? -d : d;
  auto trimmed = [](double v) { return brix::FloatText(v); };
  if (d < std::chrono::microseconds(1)) return fmt::format("{}{}ns", sign, d.count());
  if (d < std::chrono::milliseconds(1))
    return fmt::format("{}{}µs", sign, trimmed(static_cast<double>(d.count()) / 1e3));
  if (d < std::chrono::seconds(1))
    return fmt::format("{}{}ms", sign, trimmed(static_cast<double>(d.count()) / 1e6));
  auto h = std::chrono::duration_cast<hours>(d);
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d - h);
  double s = static_cast<double>((d - h - m).count()) / 1e9;
  std::string out = sign;
  if (h.count() > 0) out += fmt::format("{}h", h.count());
  // Minutes appear, even as zero, once there are hours: 7201 seconds gives "2h0m1s".
  if (h.count() > 0 || m.count() > 0) out += fmt::format("{}m", m.count());
  return out + fmt::format("{}s", trimmed(s));
}

std::string timeText(brix::TimePoint t) {
  return brix::FormatRFC3339(t, brix::Zone::Local, brix::Fraction::TrimmedNanos);
}

// The start of the hour that holds `t` on the local clock.
brix::TimePoint startOfLocalHour(brix::TimePoint t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  auto offset = std::chrono::seconds(local.tm_gmtoff);
  // The offset is added before rounding and taken off afterwards, which also serves zones with a
  // part-hour offset: at +5:30, 10:10 UTC is 15:40 local, rounds down to 15:00 and comes back as
  // 09:30 UTC.
  return std::chrono::floor<hours>(t + offset) - offset;
}

// Gives the name for the trace line and the result, or nothing for kDiff and unknown codes.
// `values` must not be empty: the mean divides by its size, and the last, minimum and maximum read
// an element.
std::optional<std::pair<std::string_view, double>> aggregate(std::uint8_t code,
                                                             const std::vector<double>& values) {
  switch (code) {
    case kMean: {
      double sum = 0;
      for (double v : values) sum += v;
      return std::pair{"Mean", sum / static_cast<double>(values.size())};
    }
    case kLast:
      return std::pair{"LAST", values.back()};
    case kMin:
      return std::pair{"MIN", *std::min_element(values.begin(), values.end())};
    case kMax:
      return std::pair{"MAX", *std::max_element(values.begin(), values.end())};
    case kSum: {
      double sum = 0;
      for (double v : values) sum += v;
      return std::pair{"SUM", sum};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

DataPointAggregator::DataPointAggregator(nanoseconds aggregation, nanoseconds republish,
                                         AggregatorOptions settings)
    : aggregationInterval(aggregation),
      republishInterval(republish),
      options_(std::move(settings)) {}

void DataPointAggregator::AddDataPoint(DataPoint point) {
  // Counted before the type check, so rejected readings are part of the total.
  inputAccepted_.fetch_add(1, std::memory_order_relaxed);
  const double* reading = point.Value ? std::get_if<double>(&*point.Value) : nullptr;
  if (reading == nullptr) {
    log::Warn("<aggr> Value is not float value = {} ({})", brix::ValueText(point.Value),
              typeName(point.Value));
    return;
  }
  const double value = *reading;
  const brix::TimePoint at = point.Time == brix::kZeroTime ? options_.now() : point.Time;

  std::lock_guard lock(mux);
  auto found = series.find(point.SeriesID);
  if (found == series.end()) {
    // The key is copied out first because `point`, which holds it, is moved into the same entry.
    std::string id = point.SeriesID;
    // An integer never equals a float result, so the first result is always published.
    point.Value = std::int64_t{0};
    series.emplace(std::move(id), SValues{.values = {value},
                                          .dataPointMeta = std::move(point),
                                          .lastReportedAt = at,
                                          .lastPublishedAt = brix::kZeroTime});
    return;
  }
  SValues& s = found->second;
  switch (s.dataPointMeta.AggregationFunc) {  // the series' own code, not the new point's
    case kMean:
    case kMin:
    case kMax:
    case kDiff:
    case kSum:
      s.values.push_back(value);
      break;
    case kLast:
      // One reading is enough here, so the buffer of such a series does not grow between ticks.
      s.values.assign(1, value);
      break;
    default:
      break;
  }
  // Swapped, not moved: the old maps go with `point`, after the lock is released.
  std::swap(s.dataPointMeta.Tags, point.Tags);
  std::swap(s.dataPointMeta.Fields, point.Fields);
  // Tags, fields and this flag follow the newest point, while the measurement name and the
  // aggregation code stay those of the point that opened the series.
  s.dataPointMeta.Profile.HourlyAccumulatedValue = point.Profile.HourlyAccumulatedValue;
  s.lastReportedAt = at;
}

bool DataPointAggregator::Tick(OutputChannel& outputChannel) {
  // A fault in a pass is logged there, rethrown and logged again here under the tick's prefix; if
  // the first pass fails, the second does not run.
  return RunGuarded("panic in NewDataPointAggregator: ", [&] {
    calculateAndPublishAggregates(outputChannel);
    calculateDifferenceInGrowingSeriesAndPublish(outputChannel);
  });
}

// Measures from the last publication to the latest reading, not to the present. With 300 seconds,
// a result published at 12:00:00 is not due for a reading at 12:05:00 but is for one at 12:05:01.
bool DataPointAggregator::shouldRepublish(const SValues& s) const {
  if (republishInterval == nanoseconds::zero()) return false;
  return s.lastPublishedAt == brix::kZeroTime ||
         s.lastReportedAt - s.lastPublishedAt > republishInterval;
}

void DataPointAggregator::calculateAndPublishAggregates(std::vector<DataPoint>& published) {
  try {
    std::lock_guard lock(mux);
    const brix::TimePoint now = options_.now();
    for (auto& [id, s] : series) {
      // A series without new readings publishes nothing, even when its republish interval has
      // passed.
      if (s.values.empty()) continue;
      auto result = aggregate(s.dataPointMeta.AggregationFunc, s.values);
      // kDiff series leave here with their readings intact for the difference pass.
      if (!result) continue;
      auto [name, value] = *result;
      if (traceEnabled()) {
        log::Trace("<aggr> {} val={:.2f} series {} values={}", name, value, id,
                   brix::ValueText(s.values));
      }
      s.dataPointMeta.Time = now;
      // Cleared before the comparison below, so an unchanged result uses up its readings too and
      // the next tick covers only new ones.
      s.values.clear();
      const double* last =
          s.dataPointMeta.Value ? std::get_if<double>(&*s.dataPointMeta.Value) : nullptr;
      // The comparison is exact: a mean of 20.0 after a published 20.0 is skipped until the
      // republish interval is exceeded, while 20.01 goes out at once.
      if (last != nullptr && *last == value && !shouldRepublish(s)) {
        log::Trace("<aggr> Datapoint didn't change skipped val={}", brix::FloatText(value));
        continue;
      }
      s.dataPointMeta.Value = value;
      // The map came from the newest point, so its "value" has to be replaced by the aggregate
      // before the copy is published.
      s.dataPointMeta.Fields["value"] = value;
      s.lastPublishedAt = now;
      published.push_back(s.dataPointMeta);
    }
  } catch (...) {
    // Unwinding has already released the lock, so the logging does not hold up the intake.
    LogFault("panic in calculateAndPublishAggregates: ");
    throw;
  }
}

void DataPointAggregator::calculateDifferenceInGrowingSeriesAndPublish(
    std::vector<DataPoint>& published) {
  try {
    std::lock_guard lock(mux);
    const brix::TimePoint now = options_.now();
    for (auto& [id, s] : series) {
      if (s.values.empty() || s.dataPointMeta.AggregationFunc != kDiff) continue;
      DataPoint& meta = s.dataPointMeta;
      if (auto age = now - s.lastReportedAt; age > kMaxDiffAge) {
        log::Debug("<aggr> Previous value too old {} series={}", durationText(age), id);
        s.values.clear();
        continue;
      }
      // A last report at 14:05 local time dates the point 13:00. These readings also bypass
      // filterSeries.
      if (meta.Profile.HourlyAccumulatedValue) {
        // The meter advances its total on the hour: the increase belongs to the hour before.
        meta.Time = startOfLocalHour(s.lastReportedAt) - hours(1);
        if (traceEnabled()) {
          log::Trace("<aggr> Setting time to {} (based on last report at {})", timeText(meta.Time),
                     timeText(s.lastReportedAt));
        }
      } else {
        meta.Time = now;
        // The filtered list replaces the buffer, so a removed reading is gone for later ticks as
        // well, including the base kept from the previous tick.
        s.values = filterSeries(s.values);
        if (s.values.empty()) {
          log::Trace("<aggr> Empty series after filtering ID={} ", id);
          continue;
        }
      }
      // A single reading stays buffered as the base: 100 alone publishes nothing, and 103 arriving
      // before the next tick then gives an increase of 3.
      if (s.values.size() < 2) {
        log::Trace(
            "<aggr> Not enough values for difference calculation (have {}, need 2) series={}",
            s.values.size(), id);
        continue;
      }
      double increase = calculateDifference(s.values, meta);
      if (traceEnabled()) {
        log::Trace("<aggr> DIFF val={:.2f} series={} values={}", increase, id,
                   brix::ValueText(s.values));
      }
      // The next increase starts from the last reading.
      s.values.erase(s.values.begin(), s.values.end() - 1);
      // The base has already moved on, so an ignored increase is not made up later: 100 then 160
      // gives 60, which is dropped, and counting resumes from 160.
      if (increase > kMaxIncrease) {
        if (log::Enabled(log::Level::Info)) {
          auto devID = meta.Tags.find("dev_id");
          const std::array<log::Field, 2> fields = {
              log::Field{"dev_id", devID == meta.Tags.end() ? std::string() : devID->second},
              log::Field{"series_id", id}};
          log::Logger::Instance().Write(
              log::Level::Info,
              fmt::format("<aggr> Value is too high={} ignore", brix::FloatText(increase)), fields);
        }
        continue;
      }
      // The republish interval plays no part in this pass: a meter that stands still publishes
      // nothing, however long it does so.
      if (increase == 0) continue;
      meta.Value = increase;
      meta.Fields["value"] = increase;
      published.push_back(meta);
    }
  } catch (...) {
    LogFault("panic in calculateDifferenceInGrowingSeriesAndPublish: ");
    throw;
  }
}

std::optional<SValues> DataPointAggregator::SeriesForTest(const std::string& seriesID) const {
  std::lock_guard lock(mux);
  auto found = series.find(seriesID);
  if (found == series.end()) return std::nullopt;
  return found->second;
}

}  // namespace skelmor::pipeline::aggregation
