// A snapshot of one collection process's counters (Process::Stats) and its JSON form, one entry
// of the "processes" list of the stats report ("evt.tsdb.stats_report").
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "brixlib/time_text.hpp"
#include "pipeline/process_config.hpp"

namespace skelmor::pipeline {

// Points lost, by where they were lost. All totals since the process was created.
struct PointsDropped {
  std::uint64_t queueOverflow = 0;       // the transport's incoming queue was full
  std::uint64_t aggregatorOverflow = 0;  // lost on the way into the aggregator (none today)
  std::uint64_t batchAttempts = 0;       // batches dropped after their last attempt
  std::uint64_t waitingBound = 0;        // batches dropped by the bound of waiting batches
  std::uint64_t parseError = 0;          // writes refused as a parse error
  std::uint64_t fieldTypeConflict = 0;   // writes refused for a field type conflict
  std::uint64_t missingPolicy = 0;       // writes refused for a missing retention policy
  std::uint64_t spoolFull = 0;           // the oldest spooled batches, evicted by the spool's bound
  std::uint64_t spoolDamaged = 0;        // spooled batches found damaged on disk
};

struct ProcessStats {
  IDt id = 0;
  std::string name;
  std::string state;
  std::uint64_t received = 0;         // messages the transport received
  std::uint64_t filteredOut = 0;      // messages the filters refused
  std::uint64_t decodeFailures = 0;   // messages whose topic or payload could not be read
  std::uint64_t transformErrors = 0;  // messages the transform refused
  std::map<std::string, std::uint64_t> pointsWritten;  // stored points by retention target
  std::uint64_t pointsAggregated = 0;                  // points the aggregator took in
  PointsDropped pointsDropped;
  std::uint64_t batchesWritten = 0;
  double lastWriteLatencyMs = 0;  // the last successful write; 0 before any
  double maxWriteLatencyMs = 0;
  std::size_t queueDepth = 0;                    // the transport's incoming queue now
  std::optional<brix::TimePoint> lastPointTime;  // newest stored point; none before any
  std::uint64_t pointsSpooled = 0;               // points kept in the spool
  std::uint64_t pointsReplayed = 0;              // spooled points the storage took later
  std::uint64_t spoolBytes = 0;                  // the spool's size on disk now
};

// The targets a process writes through Write ("gen_raw", "gen_default", "gen_year"), always shown
// and in this order, then any other target that stored points (direct writes), by name.
nlohmann::ordered_json PointsWrittenJson(const std::map<std::string, std::uint64_t>& written);

// {"id", "name", "state", "received", "filtered_out", "decode_failures", "transform_errors",
//  "points_written", "points_aggregated", "points_dropped": {"queue_overflow",
//  "aggregator_overflow", "batch_attempts", "waiting_bound", "parse_error",
//  "field_type_conflict", "missing_policy", "spool_full", "spool_damaged"}, "batches_written",
//  "last_write_latency_ms", "max_write_latency_ms", "queue_depth", "last_point_time",
//  "points_spooled", "points_replayed", "spool_bytes"}, keys in this order;
// "last_point_time" is UTC with milliseconds and "Z", or null.
nlohmann::ordered_json ToJson(const ProcessStats& stats);

}  // namespace skelmor::pipeline
