// query, points, energy-peaks, missing.
#include <fmt/format.h>

#include "commands.hpp"
#include "data_points_request.hpp"
#include "energy_request.hpp"
#include "storage/influxql.hpp"
#include "reply_views.hpp"

namespace skelmor::ctl {
namespace {

// The common path of points, energy-peaks and missing: send the record, pass on a failure, then
// print either the raw JSON or the view. `view` runs only on a value that was parsed, and not at
// all with --json. RunQuery has its own copy of these steps because it sends a string map instead
// of a record.
template <brix::JsonRecord Record>
Outcome<std::string> askObject(AdminClient& client, const CommandLine& line,
                               std::string_view interface, const Record& request,
                               std::string_view replyType,
                               const std::function<std::string(const Json&)>& view) {
  auto reply = client.Request(interface, request, replyType);
  if (!reply) return std::unexpected(reply.error());
  if (line.global.json) return ReplyValueJson(**reply) + "\n";
  auto parsed = ReplyValue(**reply);
  if (!parsed) return std::unexpected(parsed.error());
  return view(*parsed);
}

}  // namespace

int RunQuery(const CommandLine& line) {
  // The statement has to be a single argument. Unquoted, SELECT * FROM x is split by the shell
  // into several words and is refused here.
  if (line.positional.size() != 2)
    return Report(line, Usage("expects a process ID and a STATEMENT"));
  const std::string& id = line.positional[0];
  // The syntax is checked first, then a leading minus is refused, since a negative number cannot
  // be a process ID.
  if (!storage::IsDecimalInteger(id) || id[0] == '-') {
    return Report(line, Usage(fmt::format("invalid process ID \"{}\"", id)));
  }
  return WithClient(line, [&](AdminClient& client) -> Outcome<std::string> {
    auto reply = client.Request(
        api::kCmdQuery, brix::kVTypeStrMap,
        std::map<std::string, std::string>{{std::string(api::kProcIDMember), id},
                                           {std::string(api::kQueryMember), line.positional[1]}},
        api::kQueryReport);
    if (!reply) return std::unexpected(reply.error());
    if (line.global.json) return ReplyValueJson(**reply) + "\n";
    auto response = ReplyValue(**reply);
    if (!response) return std::unexpected(response.error());
    return QueryResponseView(*response);
  });
}

int RunPoints(const CommandLine& line) {
  // The request is built before connecting, so a usage error is reported even when the broker
  // cannot be reached.
  auto request = BuildDataPointsRequest(line, std::chrono::system_clock::now());
  if (!request) return Report(line, request.error());
  return WithClient(line, [&](AdminClient& client) {
    // Only `value` is sent; the two instants stored next to it are there for plot.
    return askObject(client, line, api::kCmdGetDataPoints, request->value, api::kDataPointsReport,
                     [](const Json& response) { return QueryResponseView(response); });
  });
}

int RunEnergyPeaks(const CommandLine& line) {
  // The clock is read here and handed down, so both ends of a --last span come from one instant.
  auto request = BuildEnergyPeaksRequest(line, std::chrono::system_clock::now());
  if (!request) return Report(line, request.error());
  const int width = TerminalWidth();
  return WithClient(line, [&](AdminClient& client) {
    // The width goes into the view by value, as the view takes only the report and the bar chart
    // has to fit the terminal.
    return askObject(client, line, api::kCmdGetEnergyPeaks, *request, api::kEnergyPeaksReport,
                     [width](const Json& report) { return EnergyPeaksView(report, width); });
  });
}

int RunMissing(const CommandLine& line) {
  // Takes the range alone: the tolerance from --window is part of it, and a count has no meaning
  // here.
  auto request = BuildEnergyRequest(line, std::chrono::system_clock::now());
  if (!request) return Report(line, request.error());
  return WithClient(line, [&](AdminClient& client) {
    return askObject(client, line, api::kCmdGetMissingMeasurements, *request,
                     api::kMissingMeasurementsReport,
                     [](const Json& report) { return MissingView(report); });
  });
}

}  // namespace skelmor::ctl
