#include "pipeline/process_stats.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "storage/retention_naming.hpp"

namespace skelmor::pipeline {
namespace {

constexpr std::array<std::string_view, 3> kWriteTargets = {storage::kGenRaw, storage::kGenDefault,
                                                           storage::kGenYear};

// Microseconds are the finest figure worth showing; the rounding keeps binary noise out.
double roundedMs(double ms) { return std::round(ms * 1000.0) / 1000.0; }

}  // namespace

nlohmann::ordered_json PointsWrittenJson(const std::map<std::string, std::uint64_t>& written) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::string_view target : kWriteTargets) {
    auto found = written.find(std::string(target));
    out[std::string(target)] = found == written.end() ? 0 : found->second;
  }
  for (const auto& [target, points] : written) {
    if (!out.contains(target)) out[target] = points;
  }
  return out;
}

nlohmann::ordered_json ToJson(const ProcessStats& s) {
  nlohmann::ordered_json dropped = nlohmann::ordered_json::object();
  dropped["queue_overflow"] = s.pointsDropped.queueOverflow;
  dropped["aggregator_overflow"] = s.pointsDropped.aggregatorOverflow;
  dropped["batch_attempts"] = s.pointsDropped.batchAttempts;
  dropped["waiting_bound"] = s.pointsDropped.waitingBound;
  dropped["parse_error"] = s.pointsDropped.parseError;
  dropped["field_type_conflict"] = s.pointsDropped.fieldTypeConflict;
  dropped["missing_policy"] = s.pointsDropped.missingPolicy;

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["state"] = s.state;
  out["received"] = s.received;
  out["filtered_out"] = s.filteredOut;
  out["decode_failures"] = s.decodeFailures;
  out["transform_errors"] = s.transformErrors;
  out["points_written"] = PointsWrittenJson(s.pointsWritten);
  out["points_aggregated"] = s.pointsAggregated;
  out["points_dropped"] = std::move(dropped);
  out["batches_written"] = s.batchesWritten;
  out["last_write_latency_ms"] = roundedMs(s.lastWriteLatencyMs);
  out["max_write_latency_ms"] = roundedMs(s.maxWriteLatencyMs);
  out["queue_depth"] = s.queueDepth;
  out["last_point_time"] = s.lastPointTime
                               ? nlohmann::ordered_json(brix::FormatRFC3339(
                                     *s.lastPointTime, brix::Zone::Utc, brix::Fraction::Millis))
                               : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace skelmor::pipeline
