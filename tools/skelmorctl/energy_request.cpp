/*
 * Checks the flags shared by energy-peaks and missing and builds the request values of both. The
 * peaks builder runs the range builder first and adds its own count, so a rule changed in the
 * range applies to both commands. Each builder stops at the first fault and returns it as a
 * failure for the caller to report.
 */
#include "energy_request.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "commands.hpp"
#include "time_span.hpp"

namespace skelmor::ctl {

std::expected<api::EnergyRangeRequest, Failure> BuildEnergyRequest(const CommandLine& line,
                                                                   brix::TimePoint now) {
  if (!line.positional.empty()) return std::unexpected(Usage("takes flags only"));
  const std::string device = line.Value("--device");
  std::int64_t devID = 0;
  auto [end, ec] = std::from_chars(device.data(), device.data() + device.size(), devID);
  // One message covers a missing ID, a text with anything after the number and a number too large
  // for 64 bits.
  if (device.empty() || ec != std::errc() || end != device.data() + device.size()) {
    return std::unexpected(Usage("--device ID is required (a number)"));
  }
  // The order of from and to is the service's to judge: missing accepts an empty range.
  auto span = ParseTimeSpan(line, now);
  if (!span) return std::unexpected(span.error());
  // Without the flag the interval is an hour; the check below accepts just the two spellings, so
  // "60m" is refused.
  const std::string interval = line.Value("--interval", "1h");
  if (interval != "1h" && interval != "1d") {
    return std::unexpected(Usage(fmt::format("invalid --interval \"{}\" (1h or 1d)", interval)));
  }
  // The service parses the tolerance itself and answers a malformed one with an error.
  return api::EnergyRangeRequest{.DevID = devID,
                                 .Interval = interval,
                                 .FromTime = span->fromText,
                                 .ToTime = span->toText,
                                 .MissingDataWindow = line.Value("--window")};
}

std::expected<api::CmdGetEnergyPeaks, Failure> BuildEnergyPeaksRequest(const CommandLine& line,
                                                                       brix::TimePoint now) {
  auto range = BuildEnergyRequest(line, now);
  // A fault in the shared flags is passed on unchanged and is reported before --count is looked
  // at.
  if (!range) return std::unexpected(range.error());
  const std::string count = line.Value("--count");
  std::int64_t peaks = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), peaks);
  // `peaks` starts at 0, but that value never gets through: a missing, malformed or zero count
  // ends here.
  if (count.empty() || ec != std::errc() || end != count.data() + count.size() || peaks < 1) {
    return std::unexpected(Usage("--count N is required (1 or more)"));
  }
  // The range is moved out, as `range` is not used again.
  return api::CmdGetEnergyPeaks{.Range = std::move(*range), .PeaksCount = peaks};
}

}  // namespace skelmor::ctl
