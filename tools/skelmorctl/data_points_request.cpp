#include "data_points_request.hpp"

#include <fmt/format.h>

#include <charconv>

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
  long long proc = 1;
  if (line.Has("--proc")) {
    const std::string text = line.Value("--proc");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), proc);
    if (ec != std::errc() || end != text.data() + text.size() || proc < 1) {
      return usage(fmt::format("invalid --proc \"{}\"", text));
    }
  }
  auto span = ParseTimeSpan(line, now);
  if (!span) return std::unexpected(span.error());
  if (span->last.empty() && span->to <= span->from) return usage("--to must come after --from");
  const std::string groupBy = line.Value("--group-by");
  if (!groupBy.empty() && groupBy != "auto" && !IsInfluxDuration(groupBy)) {
    return usage(fmt::format("invalid --group-by \"{}\"", groupBy));
  }

  Json filters = Json::object();
  Json tags = Json::object();
  for (const auto& pair : line.Values("--tag")) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0)
      return usage(fmt::format("--tag \"{}\": expects KEY=VALUE", pair));
    tags[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  if (!tags.empty()) filters["tags"] = tags;
  struct ListFlag {
    std::string_view flag;
    std::string_view key;
    bool integers;
  };
  for (const ListFlag list :
       {ListFlag{"--device", "devices", true}, ListFlag{"--location", "locations", true},
        ListFlag{"--dev-type", "dev_types", false}}) {
    const auto values = line.Values(list.flag);
    if (values.empty()) continue;
    for (const auto& v : values) {
      if (list.integers && !storage::IsDecimalInteger(v)) {
        return usage(fmt::format("invalid {} \"{}\" (a number)", list.flag, v));
      }
    }
    filters[std::string(list.key)] = values;
  }

  // --last goes as the service's own relative span, so the instants stay empty.
  DataPointsRequest request{.from = span->from, .to = span->to};
  request.value = Json{{"proc_id", proc},
                       {"field_name", line.Value("--field")},
                       {"data_function", line.Value("--function")},
                       {"transform_function", line.Value("--transform")},
                       {"measurement_name", measurement},
                       {"relative_time", span->last},
                       {"from_time", span->last.empty() ? span->fromText : ""},
                       {"to_time", span->last.empty() ? span->toText : ""},
                       {"group_by_time", groupBy},
                       {"group_by_tag", line.Value("--by-tag")},
                       {"fill_type", line.Value("--fill")},
                       {"filters", filters}};
  return request;
}

}  // namespace skelmor::ctl
