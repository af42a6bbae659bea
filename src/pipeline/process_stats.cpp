/*
 * Turns a snapshot of process counters into ordered JSON for the stats report. ToJson builds the
 * nested object of losses first, then the outer object, and calls PointsWrittenJson for the stored
 * points by target. The objects keep insertion order, so the order of the assignments is the order
 * of the keys in the output.
 */
#include "pipeline/process_stats.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "api/protocol/report_keys.hpp"
#include "storage/mapping.hpp"

namespace skelmor::pipeline {
namespace {

constexpr std::array<std::string_view, 3> kWriteTargets = {storage::kGenRaw, storage::kGenDefault,
                                                           storage::kGenYear};

// Microseconds are the finest figure worth showing; the rounding keeps binary noise out.
double roundedMs(double ms) { return std::round(ms * 1000.0) / 1000.0; }

}  // namespace

nlohmann::ordered_json PointsWrittenJson(const std::map<std::string, std::uint64_t>& written) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Inserting the fixed targets first gives them their place even when nothing was stored; a
  // missing one shows 0.
  for (std::string_view target : kWriteTargets) {
    auto found = written.find(std::string(target));
    out[std::string(target)] = found == written.end() ? 0 : found->second;
  }
  // The map iterates by name, so the remaining targets follow sorted. The contains test skips the
  // fixed ones, which already hold their counts.
  for (const auto& [target, points] : written) {
    if (!out.contains(target)) out[target] = points;
  }
  return out;
}

nlohmann::ordered_json ToJson(const ProcessStats& s) {
  namespace key = api::stats;
  nlohmann::ordered_json dropped = nlohmann::ordered_json::object();
  dropped[key::kQueueOverflow] = s.pointsDropped.queueOverflow;
  dropped[key::kAggregatorOverflow] = s.pointsDropped.aggregatorOverflow;
  dropped[key::kBatchAttempts] = s.pointsDropped.batchAttempts;
  dropped[key::kWaitingBound] = s.pointsDropped.waitingBound;
  dropped[key::kParseError] = s.pointsDropped.parseError;
  dropped[key::kFieldTypeConflict] = s.pointsDropped.fieldTypeConflict;
  dropped[key::kMissingPolicy] = s.pointsDropped.missingPolicy;
  dropped[key::kSpoolFull] = s.pointsDropped.spoolFull;
  dropped[key::kSpoolDamaged] = s.pointsDropped.spoolDamaged;

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[key::kID] = s.id;
  out[key::kName] = s.name;
  out[key::kState] = s.state;
  out[key::kReceived] = s.received;
  out[key::kFilteredOut] = s.filteredOut;
  out[key::kDecodeFailures] = s.decodeFailures;
  out[key::kTransformErrors] = s.transformErrors;
  out[key::kPointsWritten] = PointsWrittenJson(s.pointsWritten);
  out[key::kPointsAggregated] = s.pointsAggregated;
  out[key::kPointsDropped] = std::move(dropped);
  out[key::kBatchesWritten] = s.batchesWritten;
  // Rounded to three decimals: 1.23456 ms becomes 1234.56, then 1235, and is shown as 1.235.
  out[key::kLastWriteLatency] = roundedMs(s.lastWriteLatencyMs);
  out[key::kMaxWriteLatency] = roundedMs(s.maxWriteLatencyMs);
  out[key::kQueueDepth] = s.queueDepth;
  // Both branches are wrapped in ordered_json because the conditional needs one common type for
  // text and null. The key is present either way.
  out[key::kLastPointTime] = s.lastPointTime
                                 ? nlohmann::ordered_json(brix::FormatRFC3339(
                                       *s.lastPointTime, brix::Zone::Utc, brix::Fraction::Millis))
                                 : nlohmann::ordered_json(nullptr);
  out[key::kPointsSpooled] = s.pointsSpooled;
  out[key::kPointsReplayed] = s.pointsReplayed;
  out[key::kSpoolBytes] = s.spoolBytes;
  return out;
}

}  // namespace skelmor::pipeline
