// The keys of the "object" replies that the service writes and skelmorctl reads: the stats report
// and the two energy reports.
#pragma once

#include <string_view>

namespace skelmor::api {

// "evt.tsdb.stats_report": {"uptime_s", "rss_kb", "processes": [one object per process]}.
namespace stats {
inline constexpr std::string_view kUptime = "uptime_s";
inline constexpr std::string_view kRss = "rss_kb";
inline constexpr std::string_view kProcesses = "processes";

// One process's entry, keys in this order.
inline constexpr std::string_view kID = "id";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kReceived = "received";
inline constexpr std::string_view kFilteredOut = "filtered_out";
inline constexpr std::string_view kDecodeFailures = "decode_failures";
inline constexpr std::string_view kTransformErrors = "transform_errors";
inline constexpr std::string_view kPointsWritten = "points_written";  // target -> points
inline constexpr std::string_view kPointsAggregated = "points_aggregated";
inline constexpr std::string_view kPointsDropped = "points_dropped";  // the keys below -> points
inline constexpr std::string_view kBatchesWritten = "batches_written";
inline constexpr std::string_view kLastWriteLatency = "last_write_latency_ms";
inline constexpr std::string_view kMaxWriteLatency = "max_write_latency_ms";
inline constexpr std::string_view kQueueDepth = "queue_depth";
inline constexpr std::string_view kLastPointTime = "last_point_time";  // UTC text, or null
inline constexpr std::string_view kPointsSpooled = "points_spooled";
inline constexpr std::string_view kPointsReplayed = "points_replayed";
inline constexpr std::string_view kSpoolBytes = "spool_bytes";

// The members of "points_dropped", in this order.
inline constexpr std::string_view kQueueOverflow = "queue_overflow";
inline constexpr std::string_view kAggregatorOverflow = "aggregator_overflow";
inline constexpr std::string_view kBatchAttempts = "batch_attempts";
inline constexpr std::string_view kWaitingBound = "waiting_bound";
inline constexpr std::string_view kParseError = "parse_error";
inline constexpr std::string_view kFieldTypeConflict = "field_type_conflict";
inline constexpr std::string_view kMissingPolicy = "missing_policy";
inline constexpr std::string_view kSpoolFull = "spool_full";
inline constexpr std::string_view kSpoolDamaged = "spool_damaged";
}  // namespace stats

// "evt.tsdb.energy_peaks_report" and "evt.tsdb.missing_measurements_report".
namespace energy {
inline constexpr std::string_view kEnergyImport = "energy_import";
inline constexpr std::string_view kPeaks = "peaks";  // instant text -> sum
inline constexpr std::string_view kAverage = "average";
inline constexpr std::string_view kMissingData = "missing_data";  // left out when empty
inline constexpr std::string_view kMissingDataWindow = "missing_data_window";
}  // namespace energy

}  // namespace skelmor::api
