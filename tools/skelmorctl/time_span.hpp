// The span of time a command reads: --last DUR up to now, or --from T and --to T. Shared by
// points, plot, energy-peaks and missing, so that all four read these flags alike.
#pragma once

#include <expected>
#include <string>

#include "cli.hpp"
#include "exit_status.hpp"

namespace skelmor::ctl {

struct TimeSpan {
  brix::TimePoint from;
  brix::TimePoint to;
  std::string last;      // --last as given (an InfluxQL duration); empty for --from/--to
  std::string fromText;  // the two instants as texts to send: --from and --to as ParseTimeArg
  std::string toText;    // gives them, or for --last local RFC 3339 texts of now - DUR and now
};

// Reads --last DUR (from = now - DUR, to = now) or --from T and --to T. --last beside --from or
// --to, one of --from/--to alone, or none of them is a usage failure naming the flags. Whether
// --from must come before --to is the command's to decide.
[[nodiscard]] std::expected<TimeSpan, Failure> ParseTimeSpan(const CommandLine& line,
                                                             brix::TimePoint now);

}  // namespace skelmor::ctl
