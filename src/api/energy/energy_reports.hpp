// The replies of the energy peaks and missing-measurements commands and their JSON forms.
//
// Instants are written as RFC 3339 UTC texts with a fraction only when they have one
// ("2024-05-01T17:00:00Z"), numbers in the shortest decimal form that reads back to the same
// 64-bit float ("14", "3.75", "2.8333333333333335").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "api/energy/duration_text.hpp"
#include "brixlib/time_text.hpp"

namespace skelmor::api {

struct EnergyPeaksReport {
  double EnergyImport = 0;                   // "energy_import"
  std::map<brix::TimePoint, double> Peaks;   // "peaks": instant text -> sum, ascending
  double Average = 0;                        // "average"
  std::vector<brix::TimePoint> MissingData;  // "missing_data", left out when empty
};

struct MissingMeasurementsReport {
  std::vector<brix::TimePoint> MissingData;  // "missing_data", left out when empty
  Duration MissingDataWindow{};              // "missing_data_window" as a duration text
};

// {"energy_import":..,"peaks":{..},"average":..[,"missing_data":[..]]}
std::string ToJson(const EnergyPeaksReport& report);
// {["missing_data":[..],]"missing_data_window":".."}
std::string ToJson(const MissingMeasurementsReport& report);

// The instant as the reports write it.
std::string InstantText(brix::TimePoint t);

}  // namespace skelmor::api
