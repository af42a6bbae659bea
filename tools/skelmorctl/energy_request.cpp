#include "energy_request.hpp"

#include <fmt/format.h>

#include <charconv>

#include "commands.hpp"
#include "time_span.hpp"

namespace skelmor::ctl {

std::expected<Json, Failure> BuildEnergyRequest(const CommandLine& line, brix::TimePoint now) {
  if (!line.positional.empty()) return std::unexpected(Usage("takes flags only"));
  const std::string device = line.Value("--device");
  long long devID = 0;
  auto [end, ec] = std::from_chars(device.data(), device.data() + device.size(), devID);
  if (device.empty() || ec != std::errc() || end != device.data() + device.size()) {
    return std::unexpected(Usage("--device ID is required (a number)"));
  }
  // The order of from and to is the service's to judge: missing accepts an empty range.
  auto span = ParseTimeSpan(line, now);
  if (!span) return std::unexpected(span.error());
  const std::string interval = line.Value("--interval", "1h");
  if (interval != "1h" && interval != "1d") {
    return std::unexpected(Usage(fmt::format("invalid --interval \"{}\" (1h or 1d)", interval)));
  }
  Json request{
      {"dev_id", devID}, {"interval", interval}, {"from", span->fromText}, {"to", span->toText}};
  // The service parses the tolerance itself and answers a malformed one with an error.
  if (line.Has("--window")) request["missing_data_window"] = line.Value("--window");
  return request;
}

}  // namespace skelmor::ctl
