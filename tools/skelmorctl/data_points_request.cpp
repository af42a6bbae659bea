/*
 * Checks the flags of points and plot and turns them into one request value, stopping at the first
 * fault found. The plain flags are checked before the filters are collected, and the request is
 * put together last, so a caller gets either a complete request or a failure with a text to print.
 * The caller passes `now` in, so that a relative span is resolved against the same instant the
 * caller uses elsewhere.
 */
#include "data_points_request.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "storage/influxql.hpp"
#include "time_span.hpp"

namespace skelmor::ctl {

std::expected<DataPointsRequest, Failure> BuildDataPointsRequest(const CommandLine& line,
                                                                 brix::TimePoint now) {
  auto usage = [](std::string text) {
    return std::unexpected(Failure{kExitUsage, std::move(text)});
  };
  if (!line.positional.empty()) return usage("takes flags only");
  const std::string measurement = line.Value("--measurement");
  if (measurement.empty()) return usage("--measurement is required");
  std::int64_t proc = 1;
  if (line.Has("--proc")) {
    const std::string text = line.Value("--proc");
    // The parse has to reach the end of the text, so "12abc" is refused although from_chars reads
    // 12 from it; a number too large for 64 bits sets `ec`.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), proc);
    if (ec != std::errc() || end != text.data() + text.size() || proc < 1) {
      return usage(fmt::format("invalid --proc \"{}\"", text));
    }
  }
  auto span = ParseTimeSpan(line, now);
  if (!span) return std::unexpected(span.error());
  // Two equal instants are refused as well as reversed ones. A span given by --last skips this
  // check.
  if (span->last.empty() && span->to <= span->from) return usage("--to must come after --from");
  const std::string groupBy = line.Value("--group-by");
  // "auto" is let through as a word of its own; other texts must read as an InfluxQL duration.
  if (!groupBy.empty() && groupBy != "auto" && !IsInfluxDuration(groupBy)) {
    return usage(fmt::format("invalid --group-by \"{}\"", groupBy));
  }

  storage::DataPointsFilter filters;
  for (const auto& pair : line.Values("--tag")) {
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". An empty value ("a=")
    // passes, an empty key ("=b") does not.
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0)
      return usage(fmt::format("--tag \"{}\": expects KEY=VALUE", pair));
    // A key given twice keeps the later value.
    filters.Tags.insert_or_assign(pair.substr(0, eq), pair.substr(eq + 1));
  }
  struct ListFlag {
    std::string_view flag;
    // A pointer to member says which vector of the filter a flag fills, so one loop serves the
    // three flags.
    std::vector<std::string> storage::DataPointsFilter::*target;
    bool integers;
  };
  for (const ListFlag list :
       {ListFlag{"--device", &storage::DataPointsFilter::Devices, true},
        ListFlag{"--location", &storage::DataPointsFilter::Locations, true},
        ListFlag{"--dev-type", &storage::DataPointsFilter::DevTypes, false}}) {
    auto values = line.Values(list.flag);
    for (const auto& v : values) {
      if (list.integers && !storage::IsDecimalInteger(v)) {
        return usage(fmt::format("invalid {} \"{}\" (a number)", list.flag, v));
      }
    }
    // Repeated flags arrive here as one list; a flag that was not given leaves its filter empty.
    filters.*list.target = std::move(values);
  }

  // --last goes as the service's own relative span, so the instants stay empty.
  DataPointsRequest request{.from = span->from, .to = span->to};
  // `from` and `to` stay filled even when the request carries only the relative span: plot needs
  // them for its time axis and slice width.
  request.value = api::GetDataPointsRequest{.ProcID = proc,
                                            .FieldName = line.Value("--field"),
                                            .DataFunction = line.Value("--function"),
                                            .TransformFunction = line.Value("--transform"),
                                            .MeasurementName = measurement,
                                            .RelativeTime = span->last,
                                            .FromTime = span->last.empty() ? span->fromText : "",
                                            .ToTime = span->last.empty() ? span->toText : "",
                                            .GroupByTime = groupBy,
                                            .GroupByTag = line.Value("--by-tag"),
                                            .FillType = line.Value("--fill"),
                                            .Filters = std::move(filters)};
  return request;
}

}  // namespace skelmor::ctl
