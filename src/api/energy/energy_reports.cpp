/*
 * Writes the two energy reports as compact JSON, appending piece by piece to one string. Each
 * ToJson places the commas between its members itself, and both share the helper that writes the
 * list of missing instants.
 */
#include "api/energy/energy_reports.hpp"

#include <cmath>

#include "api/protocol/report_keys.hpp"
#include "brixlib/json_text.hpp"
#include "brixlib/value_text.hpp"

namespace skelmor::api {
namespace {

// JSON has no infinities or NaN; a sum that overflowed is written as null rather than as an
// invalid document.
void appendNumber(std::string& out, double value) {
  out += std::isfinite(value) ? brix::JsonFloatText(value) : "null";
}

// `"key":`
void appendKey(std::string& out, std::string_view key) {
  brix::json_text::AppendString(out, key);
  out += ':';
}

// Writes the key and the array with no comma on either side, because the list comes last in one
// report and first in the other.
void appendMissingData(std::string& out, const std::vector<brix::TimePoint>& missing) {
  appendKey(out, energy::kMissingData);
  out += '[';
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) out += ',';
    brix::json_text::AppendString(out, InstantText(missing[i]));
  }
  out += ']';
}

}  // namespace

std::string InstantText(brix::TimePoint t) {
  return brix::FormatRFC3339(t, brix::Zone::Utc, brix::Fraction::TrimmedNanos);
}

std::string ToJson(const EnergyPeaksReport& report) {
  std::string out = "{";
  appendKey(out, energy::kEnergyImport);
  appendNumber(out, report.EnergyImport);
  out += ',';
  appendKey(out, energy::kPeaks);
  out += '{';
  // Commas go before each entry but the first, so that no peaks at all still gives a valid "{}".
  bool first = true;
  for (const auto& [t, value] : report.Peaks) {
    if (!first) out += ',';
    first = false;
    brix::json_text::AppendString(out, InstantText(t));
    out += ':';
    appendNumber(out, value);
  }
  out += "},";
  appendKey(out, energy::kAverage);
  appendNumber(out, report.Average);
  // An empty list leaves out the key as well, so the comma before it belongs inside this branch.
  if (!report.MissingData.empty()) {
    out += ',';
    appendMissingData(out, report.MissingData);
  }
  out += '}';
  return out;
}

std::string ToJson(const MissingMeasurementsReport& report) {
  std::string out = "{";
  if (!report.MissingData.empty()) {
    appendMissingData(out, report.MissingData);
    out += ',';
  }
  appendKey(out, energy::kMissingDataWindow);
  // The window is written as a duration text such as "15m0s", not as a number.
  brix::json_text::AppendString(out, DurationText(report.MissingDataWindow));
  out += '}';
  return out;
}

}  // namespace skelmor::api
