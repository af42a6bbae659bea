// The energy analysis commands: "cmd.tsdb.get_energy_peaks" and
// "cmd.tsdb.get_missing_measurements". Both read the hourly or daily sums of one device's
// imported energy from `storage` and always answer: with their report or with "evt.error.report".
#pragma once

#include "brixlib/message.hpp"
#include "storage/query_storage.hpp"

namespace skelmor::api {

// "evt.tsdb.energy_peaks_report": the daily peaks, their average, the total and the gaps.
brix::BrixMessagePtr handleCmdGetEnergyPeaks(const brix::BrixMessage& request,
                                             storage::QueryStorage& storage);

// "evt.tsdb.missing_measurements_report": the gaps and the tolerance in effect.
brix::BrixMessagePtr handleCmdGetMissingMeasurements(const brix::BrixMessage& request,
                                                     storage::QueryStorage& storage);

}  // namespace skelmor::api
