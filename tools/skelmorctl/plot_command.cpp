// plot: a measurement's series drawn in the terminal.
#include <fmt/format.h>

#include <charconv>

#include "commands.hpp"
#include "data_points_request.hpp"
#include "reply_views.hpp"

namespace skelmor::ctl {
namespace {

// Chart height when --height is not given; it lies inside the 2 to 100 that the flag accepts.
constexpr int kDefaultHeight = 12;
// Room the value labels take at most, so that one bar per plot column is asked for.
constexpr int kLabelRoom = 14;

// Drops the fraction of a second, since slice widths and the chart's samples are in whole seconds.
std::int64_t unixSeconds(brix::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

int RunPlot(const CommandLine& line) {
  // The request builder has no use for --unit and --height, so it gets a copy without them. `line`
  // keeps both for the chart and for error reports.
  CommandLine query = line;
  query.flags.erase("--unit");
  query.flags.erase("--height");
  int height = kDefaultHeight;
  if (line.Has("--height")) {
    const std::string text = line.Value("--height");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), height);
    if (ec != std::errc() || end != text.data() + text.size() || height < 2 || height > 100) {
      return Report(line, Usage(fmt::format("invalid --height \"{}\" (2 to 100)", text)));
    }
  }
  const int width = TerminalWidth();
  // The clock is read once, so the span requested and the chart's time axis end at the same
  // instant.
  const auto now = std::chrono::system_clock::now();
  auto request = BuildDataPointsRequest(query, now);
  if (!request) return Report(line, request.error());
  const std::int64_t from = unixSeconds(request->from), to = unixSeconds(request->to);
  // Unless told otherwise, one value per plot column: the span over the columns, whole seconds.
  std::string groupBy = line.Value("--group-by");
  // With --group-by given, the user's slice and --fill go to the service unchanged.
  if (groupBy.empty()) {
    const std::int64_t columns = std::max(10, width - kLabelRoom);
    // The division rounds up so that the slices cover the span. In 80 columns, 66 are left for the
    // plot: a day of 86400 s gives 1310 s slices, where 1309 s would fall short. A span shorter
    // than the columns still gets 1 s, and a narrow terminal counts as 10 columns.
    groupBy = fmt::format("{}s", std::max<std::int64_t>(1, (to - from + columns - 1) / columns));
    request->value.GroupByTime = groupBy;
    request->value.FillType = "none";  // an empty slice stays an empty column
  }
  // InfluxQL needs an aggregate function when it groups by time. The function is stored in the
  // request because the title prints it from there.
  if (request->value.DataFunction.empty()) request->value.DataFunction = "mean";
  const std::string measurement = line.Value("--measurement");
  // An explicit --unit wins over the one known for the measurement; if neither exists the title
  // has no brackets.
  const std::string unit = line.Value("--unit", MeasurementUnit(measurement));
  return WithClient(line, [&](AdminClient& client) -> Outcome<std::string> {
    auto reply = client.Request(api::kCmdGetDataPoints, request->value, api::kDataPointsReport);
    if (!reply) return std::unexpected(reply.error());
    if (line.global.json) return ReplyValueJson(**reply) + "\n";
    auto response = ReplyValue(**reply);
    if (!response) return std::unexpected(response.error());
    std::string title = fmt::format(
        "{}.{}{}, {} per {}, {} to {}\n", measurement, line.Value("--field", "value"),
        unit.empty() ? std::string() : " (" + unit + ")", request->value.DataFunction, groupBy,
        LocalTime(from, TimeStyle::DateTime), LocalTime(to, TimeStyle::DateTime));
    // The axis runs over the span asked for, not over the samples received, so missing data at
    // either end shows as empty space.
    return title + RenderTimeChart(
                       SeriesSamples(*response),
                       {.width = width, .height = height, .unit = unit, .from = from, .to = to});
  });
}

}  // namespace skelmor::ctl
