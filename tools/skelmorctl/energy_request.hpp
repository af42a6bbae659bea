// The request value of "cmd.tsdb.get_energy_peaks" and "cmd.tsdb.get_missing_measurements" built
// from the flags of energy-peaks and missing.
#pragma once

#include <expected>

#include "api/protocol/requests.hpp"
#include "cli.hpp"
#include "exit_status.hpp"

namespace skelmor::ctl {

// Reads --device, --last or --from/--to (time_span.hpp), --interval and --window; the service
// takes the span only as two instants, so --last is sent as now - DUR and now. --count is
// energy-peaks' own. Usage failures name the flag.
[[nodiscard]] std::expected<api::EnergyRangeRequest, Failure> BuildEnergyRequest(
    const CommandLine& line, brix::TimePoint now);
// energy-peaks: the range of BuildEnergyRequest and --count N, 1 or more.
[[nodiscard]] std::expected<api::CmdGetEnergyPeaks, Failure> BuildEnergyPeaksRequest(
    const CommandLine& line, brix::TimePoint now);

}  // namespace skelmor::ctl
