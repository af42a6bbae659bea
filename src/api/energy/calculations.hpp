// The energy calculations behind the peaks and missing-measurements commands, as pure functions
// over the rows of an energy query: each row is [interval start in whole seconds since the
// epoch, summed energy of the interval], both JSON number texts. Days and hours are UTC.
//
// Malformed rows are reported with warning lines; nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "api/energy/duration_text.hpp"
#include "brixlib/error.hpp"
#include "brixlib/time_text.hpp"
#include "storage/query_response.hpp"

namespace skelmor::api {

using QueryResults = std::vector<storage::QueryResult>;

// Per UTC day the first interval (in row order) with the highest sum; of those days, the
// `peaksCount` with the highest sums (all when there are fewer), keyed by interval start.
// Absent when a row's start or sum is not a readable number; rows with fewer than two elements
// are skipped with a warning.
std::optional<std::map<brix::TimePoint, double>> dailyEnergyPeaks(const QueryResults& results,
                                                                  std::int64_t peaksCount);

// The sum of every row's interval sum; rows that cannot be read are logged and left out.
double sumEnergyImport(const QueryResults& results);

// The interval boundaries from `from` to `to` (the first at or after `from`, the last at or before
// `to`) that have no row start within `window` on either side, both ends inclusive, ascending.
// `interval` is "1h" or empty (hourly, whole UTC hours) or "1d" (UTC midnights). Fails with
// "internal_error" on a row without elements or with an unreadable start, "all_missing" when
// there is no row at all, and "unsupported interval=<interval>" for any other interval.
[[nodiscard]] brix::Result<std::vector<brix::TimePoint>> missingEnergyMeasurements(
    brix::TimePoint from, brix::TimePoint to, const QueryResults& results, Duration window,
    std::string_view interval);

}  // namespace skelmor::api
