// The command line of skelmorctl: global options, the command name, and the command's own flags
// and positional arguments.
//
// Options may stand before or after the command name. A flag takes its value from the next
// argument or after "=" (--last=24h); a flag declared repeatable collects every value in order.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/error.hpp"
#include "brixlib/time_text.hpp"

namespace skelmor::ctl {

// Settings that every command shares.
struct GlobalOptions {
  std::string broker = "tcp://127.0.0.1:1883";
  std::string username;
  std::string password;
  bool json = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  bool help = false;
};

// One flag a command accepts, e.g. {"--last", true, false}.
struct FlagSpec {
  std::string_view name;
  bool takesValue = true;
  bool repeatable = false;
};

// A parsed command line. `flags` holds the command's own flags (a flag without a value maps to
// one empty text); `positional` the arguments after the command name that are not flags.
struct CommandLine {
  GlobalOptions global;
  std::string command;
  std::map<std::string, std::vector<std::string>, std::less<>> flags;
  std::vector<std::string> positional;

  bool Has(std::string_view flag) const { return flags.find(flag) != flags.end(); }
  // The last value given for `flag`, or `fallback`.
  std::string Value(std::string_view flag, std::string_view fallback = {}) const;
  std::vector<std::string> Values(std::string_view flag) const;
};

// Parses `args` (without the program name). `commandFlags` gives the flags of a command by its
// name; an unknown command is accepted here and refused by the dispatcher. Errors are usage
// texts such as "unknown option --lats", InvalidInput like those of the parsers below.
[[nodiscard]] brix::Result<CommandLine> ParseCommandLine(
    std::span<const std::string> args,
    const std::map<std::string, std::vector<FlagSpec>, std::less<>>& commandFlags);

// A duration of whole units: 500ms, 10s, 30m, 24h, 7d, 2w, also combined (1h30m); a bare number
// counts seconds. Zero and negative durations are refused.
[[nodiscard]] brix::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// An InfluxQL duration literal as the service takes it for a span or a grouping (groups of
// digits and a unit among ns, u, µ, ms, s, m, h, d, w; INF is no span).
bool IsInfluxDuration(std::string_view text);

// A time given on the command line: an RFC 3339 text (kept as given), or a local date
// "2026-12-15", date and time "2026-12-15 10:00" / "2026-12-15T10:00:30" (read in the local time
// zone). Returns the instant and the text to send, which names its offset.
struct TimeArg {
  brix::TimePoint time;
  std::string text;
};
[[nodiscard]] brix::Result<TimeArg> ParseTimeArg(std::string_view text);

}  // namespace skelmor::ctl
