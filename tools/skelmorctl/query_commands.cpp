// query, points, energy-peaks, missing.
#include <fmt/format.h>

#include <charconv>

#include "commands.hpp"
#include "data_points_request.hpp"
#include "integration/tsdb/storage/influxql.hpp"
#include "reply_views.hpp"

namespace skelmor::ctl {
namespace {

// --device, --from, --to, --interval and --window of the two energy commands.
std::expected<Json, Failure> energyRequest(const CommandLine& line) {
  if (!line.positional.empty()) return std::unexpected(Usage("takes flags only"));
  const std::string device = line.Value("--device");
  long long devID = 0;
  auto [end, ec] = std::from_chars(device.data(), device.data() + device.size(), devID);
  if (device.empty() || ec != std::errc() || end != device.data() + device.size()) {
    return std::unexpected(Usage("--device ID is required (a number)"));
  }
  if (!line.Has("--from") || !line.Has("--to")) {
    return std::unexpected(Usage("--from T and --to T are required"));
  }
  auto from = ParseTimeArg(line.Value("--from"));
  if (!from) return std::unexpected(Usage("--from: " + from.error()));
  auto to = ParseTimeArg(line.Value("--to"));
  if (!to) return std::unexpected(Usage("--to: " + to.error()));
  const std::string interval = line.Value("--interval", "1h");
  if (interval != "1h" && interval != "1d") {
    return std::unexpected(Usage(fmt::format("invalid --interval \"{}\" (1h or 1d)", interval)));
  }
  Json request{{"dev_id", devID}, {"interval", interval}, {"from", from->text}, {"to", to->text}};
  // The service parses the tolerance itself and answers a malformed one with an error.
  if (line.Has("--window")) request["missing_data_window"] = line.Value("--window");
  return request;
}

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
  auto request = energyRequest(line);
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
  auto request = energyRequest(line);
  if (!request) return Report(line, request.error());
  return WithClient(line, [&](AdminClient& client) {
    return askObject(client, line, "cmd.tsdb.get_missing_measurements", *request,
                     "evt.tsdb.missing_measurements_report",
                     [](const Json& report) { return MissingView(report); });
  });
}

}  // namespace skelmor::ctl
