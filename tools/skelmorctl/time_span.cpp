#include "time_span.hpp"

#include <fmt/format.h>

#include "commands.hpp"

namespace skelmor::ctl {

std::expected<TimeSpan, Failure> ParseTimeSpan(const CommandLine& line, brix::TimePoint now) {
  TimeSpan span;
  if (line.Has("--last")) {
    if (line.Has("--from") || line.Has("--to"))
      return std::unexpected(Usage("--last or --from/--to, not both"));
    span.last = line.Value("--last");
    auto length = ParseDuration(span.last);
    // The text itself goes into the data points query, so it must also be the database's literal.
    if (!length || !IsInfluxDuration(span.last)) {
      return std::unexpected(
          Usage(fmt::format("invalid --last \"{}\" (e.g. 30m, 24h, 7d)", span.last)));
    }
    span.from = now - *length;
    span.to = now;
    // Milliseconds kept, so that a span under a second still has from before to.
    span.fromText =
        brix::FormatRFC3339(span.from, brix::Zone::Local, brix::Fraction::TrimmedMillis);
    span.toText = brix::FormatRFC3339(span.to, brix::Zone::Local, brix::Fraction::TrimmedMillis);
    return span;
  }
  if (!line.Has("--from") || !line.Has("--to"))
    return std::unexpected(Usage("give --last DUR, or --from T and --to T"));
  auto from = ParseTimeArg(line.Value("--from"));
  if (!from) return std::unexpected(Usage("--from: " + from.error().Text()));
  auto to = ParseTimeArg(line.Value("--to"));
  if (!to) return std::unexpected(Usage("--to: " + to.error().Text()));
  span.from = from->time;
  span.to = to->time;
  span.fromText = std::move(from->text);
  span.toText = std::move(to->text);
  return span;
}

}  // namespace skelmor::ctl
