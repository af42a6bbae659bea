// query, points, energy-peaks, missing.
#include <fmt/format.h>

#include <charconv>

#include "commands.hpp"
#include "data_points_request.hpp"
#include "energy_request.hpp"
#include "storage/influxql.hpp"
#include "reply_views.hpp"

namespace skelmor::ctl {
namespace {

Outcome<std::string> askObject(AdminClient& client, const CommandLine& line, std::string interface,
                               Json value, std::string_view replyType,
                               const std::function<std::string(const Json&)>& view) {
  auto reply = client.Request(std::move(interface), "object", std::move(value), replyType);
  if (!reply) return std::unexpected(reply.error());
  if (line.global.json) return ReplyValueJson(**reply) + "\n";
  auto parsed = ReplyValue(**reply);
  if (!parsed) return std::unexpected(parsed.error());
  return view(*parsed);
}

}  // namespace

int RunQuery(const CommandLine& line) {
  if (line.positional.size() != 2)
    return Report(line, Usage("expects a process ID and a STATEMENT"));
  const std::string& id = line.positional[0];
  if (!storage::IsDecimalInteger(id) || id[0] == '-') {
    return Report(line, Usage(fmt::format("invalid process ID \"{}\"", id)));
  }
  return WithClient(line, [&](AdminClient& client) -> Outcome<std::string> {
    auto reply = client.Request(
        "cmd.tsdb.query", "str_map",
        std::map<std::string, std::string>{{"proc_id", id}, {"query", line.positional[1]}},
        "evt.tsdb.query_report");
    if (!reply) return std::unexpected(reply.error());
    if (line.global.json) return ReplyValueJson(**reply) + "\n";
    auto response = ReplyValue(**reply);
    if (!response) return std::unexpected(response.error());
    return QueryResponseView(*response);
  });
}

int RunPoints(const CommandLine& line) {
  auto request = BuildDataPointsRequest(line, std::chrono::system_clock::now());
  if (!request) return Report(line, request.error());
  return WithClient(line, [&](AdminClient& client) {
    return askObject(client, line, "cmd.tsdb.get_data_points", request->value,
                     "evt.tsdb.data_points_report",
                     [](const Json& response) { return QueryResponseView(response); });
  });
}

int RunEnergyPeaks(const CommandLine& line) {
  auto request = BuildEnergyRequest(line, std::chrono::system_clock::now());
  if (!request) return Report(line, request.error());
  const std::string count = line.Value("--count");
  long long peaks = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), peaks);
  if (count.empty() || ec != std::errc() || end != count.data() + count.size() || peaks < 1) {
    return Report(line, Usage("--count N is required (1 or more)"));
  }
  (*request)["peaks_count"] = peaks;
  const int width = TerminalWidth();
  return WithClient(line, [&](AdminClient& client) {
    return askObject(client, line, "cmd.tsdb.get_energy_peaks", *request,
                     "evt.tsdb.energy_peaks_report",
                     [width](const Json& report) { return EnergyPeaksView(report, width); });
  });
}

int RunMissing(const CommandLine& line) {
  auto request = BuildEnergyRequest(line, std::chrono::system_clock::now());
  if (!request) return Report(line, request.error());
  return WithClient(line, [&](AdminClient& client) {
    return askObject(client, line, "cmd.tsdb.get_missing_measurements", *request,
                     "evt.tsdb.missing_measurements_report",
                     [](const Json& report) { return MissingView(report); });
  });
}

}  // namespace skelmor::ctl
