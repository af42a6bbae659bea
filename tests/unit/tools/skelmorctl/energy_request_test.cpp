/*
 * Tests how the flags of `energy-peaks` and `missing` become a request, and that a bad time span
 * is refused in the same words as for `points` and `plot`. Arguments first pass through
 * ParseCommandLine with the real commands' flags, and the resulting line then goes to a request
 * builder together with a fixed current time. Since the time is passed in, the expected spans can
 * be written out as constants. Accepted requests are compared as JSON, refused ones by exit status
 * and message.
 */
#include "energy_request.hpp"

#include <gtest/gtest.h>

#include "commands.hpp"
#include "data_points_request.hpp"
#include "reply_views.hpp"
#include "utc_zone.hpp"

namespace skelmor::ctl {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T10:00:00.250Z
const brix::TimePoint kNow = brix::TimePoint(1797328800s) + 250ms;

// The command line as skelmorctl reads it, with every command's own flags.
brix::Result<CommandLine> parseEnergyCommand(const std::vector<std::string>& args) {
  // Filled from Commands() instead of a copy, so a flag that is removed or renamed there makes
  // these tests fail.
  std::map<std::string, std::vector<FlagSpec>, std::less<>> flags;
  for (const auto& command : Commands()) flags[std::string(command.name)] = command.flags;
  return ParseCommandLine(args, flags);
}

TEST(BuildEnergyRequestTest, LastIsTheSpanUpToNowForBothCommands) {
  // The span ends at kNow and starts the given duration earlier: 10:00:00.25 less 500 ms is
  // 09:59:59.75. Without `--interval` the request asks for "1h". `--count` is accepted but does
  // not appear in the request. In the last row `from` lies after `to`, and the request is still
  // built.
  const struct {
    std::vector<std::string> args;
    const char* request;
  } kCases[] = {
      {{"energy-peaks", "--device", "7", "--last", "24h", "--count", "3"},
       R"({"dev_id":7,"interval":"1h","from":"2026-12-14T10:00:00.25Z",
           "to":"2026-12-15T10:00:00.25Z"})"},
      {{"missing", "--device", "7", "--last=1h30m", "--interval", "1d", "--window", "30m"},
       R"({"dev_id":7,"interval":"1d","from":"2026-12-15T08:30:00.25Z",
           "to":"2026-12-15T10:00:00.25Z","missing_data_window":"30m"})"},
      // Milliseconds are kept, so even a span under a second runs forwards.
      {{"missing", "--device", "7", "--last", "500ms"},
       R"({"dev_id":7,"interval":"1h","from":"2026-12-15T09:59:59.75Z",
           "to":"2026-12-15T10:00:00.25Z"})"},
      // --from and --to as before; their order is the service's to judge.
      {{"energy-peaks", "--device", "7", "--from", "2026-12-15 06:00", "--to", "2026-12-15",
        "--count", "1"},
       R"({"dev_id":7,"interval":"1h","from":"2026-12-15T06:00:00Z",
           "to":"2026-12-15T00:00:00Z"})"},
  };
  for (const auto& c : kCases) {
    // Reads up to the fifth argument, so a new row needs at least five.
    SCOPED_TRACE(c.args[0] + " " + c.args[3] + " " + c.args[4]);
    auto line = parseEnergyCommand(c.args);
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    auto request = BuildEnergyRequest(*line, kNow);
    ASSERT_TRUE(request.has_value()) << request.error().text;
    // Both sides are compared as parsed JSON, so the line breaks, indentation and key order of the
    // raw strings do not matter.
    EXPECT_EQ(brix::EncodeJson(*request), Json::parse(c.request));
  }
}

// The failure of the command's request builder, if it fails.
std::optional<Failure> usageFailure(const CommandLine& line) {
  // These two commands share one builder; the rows with `points` and `plot` go to the other. An
  // empty result means that the request was built.
  if (line.command == "energy-peaks" || line.command == "missing") {
    auto request = BuildEnergyRequest(line, kNow);
    return request ? std::nullopt : std::optional(request.error());
  }
  auto request = BuildDataPointsRequest(line, kNow);
  return request ? std::nullopt : std::optional(request.error());
}

TEST(BuildEnergyRequestTest, LastBesideFromOrToOrMalformedIsAUsageErrorAsForPoints) {
  // The order of the flags makes no difference, and `--last` beside just one of `--from` and
  // `--to` is already a conflict. A lone `--from` gets the same message as no span at all. `--last
  // 15` is refused here although ParseDuration reads a bare number as seconds, so this flag is
  // stricter and insists on a unit.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"energy-peaks", "--device", "7", "--last", "24h", "--from", "2026-12-15", "--count", "3"},
       "--last or --from/--to, not both"},
      {{"missing", "--device", "7", "--to", "2026-12-15", "--last", "24h"},
       "--last or --from/--to, not both"},
      {{"missing", "--device", "7", "--last", "1h", "--from", "2026-12-14", "--to", "2026-12-15"},
       "--last or --from/--to, not both"},
      {{"points", "--measurement", "m", "--last", "1h", "--from", "2026-12-15"},
       "--last or --from/--to, not both"},
      {{"plot", "--measurement", "m", "--to", "2026-12-15", "--last", "1h"},
       "--last or --from/--to, not both"},
      {{"missing", "--device", "7", "--last", "15"}, "invalid --last \"15\" (e.g. 30m, 24h, 7d)"},
      {{"energy-peaks", "--device", "7", "--last", "0s", "--count", "3"},
       "invalid --last \"0s\" (e.g. 30m, 24h, 7d)"},
      {{"missing", "--device", "7", "--last", "yesterday"},
       "invalid --last \"yesterday\" (e.g. 30m, 24h, 7d)"},
      {{"points", "--measurement", "m", "--last", "yesterday"},
       "invalid --last \"yesterday\" (e.g. 30m, 24h, 7d)"},
      {{"missing", "--device", "7", "--from", "2026-12-15"},
       "give --last DUR, or --from T and --to T"},
      {{"energy-peaks", "--device", "7", "--count", "3"},
       "give --last DUR, or --from T and --to T"},
      {{"missing", "--device", "7", "--last"}, "--last needs a value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " ... " + c.error);
    auto line = parseEnergyCommand(c.args);
    // The last row fails while the command line is being parsed, before a builder runs. Its
    // message is checked here, and there is no Failure with an exit status to look at.
    if (!line) {
      EXPECT_EQ(line.error().Text(), c.error);
      continue;
    }
    const auto failure = usageFailure(*line);
    ASSERT_TRUE(failure.has_value());
    // A malformed span must end with the exit status for wrong usage, whichever of the two
    // builders refused it.
    EXPECT_EQ(failure->status, kExitUsage);
    EXPECT_EQ(failure->text, c.error);
  }
}

}  // namespace
}  // namespace skelmor::ctl
