// The gap search: interval boundaries without a measurement near them.
#include <algorithm>
#include <chrono>

#include "api/energy/calculations.hpp"
#include "api/energy/energy_rows.hpp"
#include "brixlib/log.hpp"

namespace skelmor::api {
namespace {

using std::chrono::hours;

// t + d, held at the ends of the clock's range (a huge window must not wrap around).
brix::TimePoint saturatingAdd(brix::TimePoint t, Duration d) {
  Duration::rep out = 0;
  // The sum can only overflow when both operands have the same sign, so the sign of `d` alone
  // tells which end of the range was passed.
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d > Duration::zero() ? brix::TimePoint::max() : brix::TimePoint::min();
  }
  return brix::TimePoint(Duration(out));
}

std::string rowPositionText(const RowPosition& pos) {
  return fmt::format("(r={} s={} v={})", pos.result, pos.series, pos.row);
}

// Every row's start, or "internal_error" at the first row that has none.
brix::Result<std::vector<brix::TimePoint>> rowStarts(const QueryResults& results) {
  std::vector<brix::TimePoint> starts;
  // ForEachRow returns nothing, so the visitor records here why it stopped; otherwise a half-read
  // list would pass for a complete one.
  bool malformed = false;
  ForEachRow(results, [&](const RowPosition& pos, const Row& row) {
    if (row.empty()) {
      brix::log::Warn("row too short {}", rowPositionText(pos));
      malformed = true;
      return false;
    }
    auto t = ReadStartCell(row[0], rowPositionText(pos));
    if (!t) {
      malformed = true;
      return false;
    }
    starts.push_back(*t);
    return true;
  });
  if (malformed) return brix::Fail("internal_error");
  return starts;
}

}  // namespace

brix::Result<std::vector<brix::TimePoint>> missingEnergyMeasurements(brix::TimePoint from,
                                                                     brix::TimePoint to,
                                                                     const QueryResults& results,
                                                                     Duration window,
                                                                     std::string_view interval) {
  auto starts = rowStarts(results);
  if (!starts) return std::unexpected(starts.error());
  // Tested before the interval, so an answer without rows gives "all_missing" whatever the
  // interval is.
  if (starts->empty()) return brix::Fail("all_missing");
  // The search below moves through the starts once, forwards only, so they must ascend across all
  // series and results.
  std::sort(starts->begin(), starts->end());

  Duration step;
  if (interval.empty() || interval == "1h") {
    step = hours(1);
  } else if (interval == "1d") {
    step = hours(24);
  } else {
    return brix::Fail(brix::ErrorKind::NotSupported, "unsupported interval={}", interval);
  }
  // Whole UTC hours or days: both steps divide the time since the epoch evenly.
  auto roundDown = [step](brix::TimePoint t) {
    Duration remainder = t.time_since_epoch() % step;
    // The remainder takes the sign of the time, so instants before 1970 need this: 30 minutes
    // before the epoch gives -30, then 30 minutes, and rounds down to -1h.
    if (remainder < Duration::zero()) remainder += step;
    return t - remainder;
  };
  brix::TimePoint start = roundDown(from);
  // A partial first interval is skipped: 10:20 with hourly steps starts at 11:00, while 11:00
  // itself stays.
  if (start != from) start = saturatingAdd(start, step);
  const brix::TimePoint end = roundDown(to);

  std::vector<brix::TimePoint> missing;
  std::size_t k = 0;
  for (brix::TimePoint cur = start; cur <= end; cur = saturatingAdd(cur, step)) {
    // Both edges are inclusive: with a 15 minute window, starts at 11:45 and 12:15 each cover
    // 12:00.
    const brix::TimePoint lo = saturatingAdd(cur, -window);
    const brix::TimePoint hi = saturatingAdd(cur, window);
    while (k < starts->size() && (*starts)[k] < lo) ++k;
    // A match leaves `k` in place, since a wide window lets one start cover several boundaries:
    // with 90 minutes, 12:00 covers 11:00, 12:00 and 13:00.
    if (!(k < starts->size() && (*starts)[k] <= hi)) missing.push_back(cur);
    if (cur == brix::TimePoint::max()) break;
  }
  return missing;
}

}  // namespace skelmor::api
