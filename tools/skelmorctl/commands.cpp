/*
 * Holds the table of commands and takes one call of the program from its arguments to its exit
 * status. The table supplies the flags for ParseCommandLine, the help texts and the function to
 * run, so a command's row decides what is accepted, shown and called. RunSkelmorctl parses, picks
 * the row and passes the CommandLine to its run function. WithClient lends a connected AdminClient
 * to a body and prints the text it returns; Report turns a Failure into a line on stderr and a
 * status.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "brixlib/log.hpp"

namespace skelmor::ctl {
namespace {

// Written by hand: the flags have to match kGlobalFlags in cli.cpp, and the defaults those of
// GlobalOptions.
constexpr std::string_view kOptions =
    "options (before or after the command):\n"
    "  -b, --broker URI     broker address (default tcp://127.0.0.1:1883)\n"
    "  -u, --user NAME      broker user name\n"
    "  -p, --password PASS  broker password; SKELMORCTL_PASSWORD in the environment keeps it\n"
    "                       out of the process list, where other users can read it\n"
    "      --json           print the reply's value as the service sent it, for scripts\n"
    "      --timeout DUR    wait this long for the broker and for each reply (default 10s)\n"
    "  -h, --help           this help; skelmorctl COMMAND --help for one command\n";

// These numbers describe the kExit constants that the code returns and have to change with them.
constexpr std::string_view kStatuses =
    "exit status:\n"
    "  0  done\n"
    "  1  the broker cannot be reached, or another local failure\n"
    "  2  wrong command line\n"
    "  3  no answer from the service within the timeout\n"
    "  4  the service answered with an error\n";

constexpr std::string_view kTimes =
    "Times (--from, --to): RFC 3339 (2026-12-15T10:00:00+01:00) or local 2026-12-15 or\n"
    "2026-12-15 10:00. Durations: 30s, 15m, 24h, 7d. Output shows local times.\n";

// Builds the rows in the order in which overview lists them. ParseCommandLine refuses a flag
// missing from its command's row before run is called, so a flag that a run function starts to
// read has to be added here too. A FlagSpec given by name alone takes a value and is not
// repeatable.
std::vector<Command> makeCommands() {
  // The data points request's flags, shared by points and plot; each adds its own.
  const std::vector<FlagSpec> requestFlags = {{"--proc"},
                                              {"--measurement"},
                                              {"--field"},
                                              {"--last"},
                                              {"--from"},
                                              {"--to"},
                                              {"--group-by"},
                                              {"--function"},
                                              {"--device", true, true},
                                              {"--location", true, true},
                                              {"--dev-type", true, true},
                                              {"--tag", true, true}};
  auto with = [&](std::vector<FlagSpec> extra) {
    extra.insert(extra.begin(), requestFlags.begin(), requestFlags.end());
    return extra;
  };
  const auto pointFlags = with({{"--by-tag"}, {"--fill"}, {"--transform"}});
  // Without --by-tag, --fill and --transform, which plot therefore refuses as unknown options.
  const auto plotFlags = with({{"--unit"}, {"--height"}});
  // A summary has no full stop, because commandHelp adds one; details that are not empty end with
  // their own newline. start, stop and restart share RunControl, which gets the typed name in the
  // command line's command field.
  return {
      {"list", "list", "the collection processes with their state", "", {}, RunList},
      {"start", "start ID", "start a collection process", "", {}, RunControl},
      {"stop", "stop ID", "stop a collection process", "", {}, RunControl},
      {"restart",
       "restart ID",
       "stop, then start a collection process",
       "A process that was not running is started.\n",
       {},
       RunControl},
      {"add",
       "add",
       "add a collection process with the default configuration",
       "Prints the new process's ID.\n",
       {},
       RunAdd},
      {"stats",
       "stats [--every DUR [--count N]]",
       "the service's counters, per process",
       "--every DUR  poll again every DUR until Ctrl-C (or --count reports); a failed poll is\n"
       "             reported and polling goes on; the status is the last poll's\n"
       "--count N    stop after N reports\n"
       "With --json, one line of JSON per report.\n",
       {{"--every"}, {"--count"}},
       RunStats},
      {"log-level",
       "log-level LEVEL",
       "set and save the service's log level",
       "LEVEL: panic, fatal, error, warn, info, debug or trace. The service does not answer\n"
       "this command; skelmorctl waits until it has handled it (its log has the outcome).\n",
       {},
       RunLogLevel},
      {"manifest", "manifest", "the app manifest", "", {}, RunManifest},
      {"query",
       "query ID 'STATEMENT'",
       "run an InfluxQL statement on a process's database",
       "When the database refuses the statement the service does not answer (status 3).\n",
       {},
       RunQuery},
      {"points", "points --measurement NAME (--last DUR | --from T --to T) [flags]",
       "data points of one measurement, as a table",
       "--proc ID          process whose database is read (default 1)\n"
       "--measurement NAME measurement, e.g. electricity_meter_power\n"
       "--field NAME       field (default value)\n"
       "--last DUR         the last DUR up to now; or --from T --to T\n"
       "--group-by DUR     one row per DUR (with --function, mean by default)\n"
       "--by-tag TAG       one series per value of TAG, e.g. dev_id\n"
       "--fill F           null, none, previous, linear or a number (default null)\n"
       "--function F       mean, max, min, sum, ...; --transform F wraps it, e.g. derivative\n"
       "--device ID, --location ID, --dev-type T, --tag KEY=VALUE  filters, repeatable\n",
       pointFlags, RunPoints},
      {"energy-peaks",
       "energy-peaks --device ID (--last DUR | --from T --to T) --count N [flags]",
       "the largest daily energy peaks of a meter, as a table and a bar chart",
       "--device ID     the meter's device id\n"
       "--last DUR      the last DUR up to now; or --from T --to T\n"
       "--count N       how many daily peaks\n"
       "--interval I    1h (default) or 1d: the sums compared\n"
       "--window DUR    tolerance for missing measurements (default 15m)\n"
       "The service reads process 1's database.\n",
       {{"--device"}, {"--last"}, {"--from"}, {"--to"}, {"--count"}, {"--interval"}, {"--window"}},
       RunEnergyPeaks},
      {"missing",
       "missing --device ID (--last DUR | --from T --to T) [--interval 1h] [--window DUR]",
       "interval starts without an energy measurement",
       "--device ID     the meter's device id\n"
       "--last DUR      the last DUR up to now; or --from T --to T\n"
       "--interval I    1h (default) or 1d\n"
       "--window DUR    tolerance around each interval start (default 15m)\n"
       "The service reads process 1's database.\n",
       {{"--device"}, {"--last"}, {"--from"}, {"--to"}, {"--interval"}, {"--window"}},
       RunMissing},
      {"plot", "plot --measurement NAME (--last DUR | --from T --to T) [flags]",
       "a measurement drawn as a chart in the terminal",
       "Flags as for points, and:\n"
       "--group-by DUR  width of one bar (default: the span over the terminal's width)\n"
       "--function F    how a bar sums up its points (default mean)\n"
       "--unit U        unit of the values when skelmorctl does not know it\n"
       "--height N      lines of the chart (default 12)\n",
       plotFlags, RunPlot},
  };
}

std::string overview() {
  std::string text =
      "usage: skelmorctl [options] COMMAND [ARGS]\n"
      "Operates a running Skelmor service through the broker (its Admin API).\n\ncommands:\n";
  for (const auto& command : Commands()) {
    // The longest name, energy-peaks, has 12 characters, so 14 columns leave two spaces before its
    // summary; a name of 14 or more would touch it.
    text += fmt::format("  {:<14}{}\n", command.name, command.summary);
  }
  return text + "\n" + std::string(kOptions) + "\n" + std::string(kStatuses);
}

std::string commandHelp(const Command& command) {
  std::string text =
      fmt::format("usage: skelmorctl [options] {}\n{}.\n", command.synopsis, command.summary);
  if (!command.details.empty()) text += "\n" + std::string(command.details);
  // These are the commands that take --from and --to. Another command with time flags needs its
  // name added here to show the time formats.
  if (command.name == "points" || command.name == "plot" || command.name == "energy-peaks" ||
      command.name == "missing") {
    text += "\n" + std::string(kTimes);
  }
  return text + "\n" + std::string(kOptions) + "\n" + std::string(kStatuses);
}

}  // namespace

// The table is built on the first call and kept until the program ends, so references to its rows
// stay valid.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = makeCommands();
  return kCommands;
}

// Returns the exit status. Parse errors are reported before --help is looked at, so --help
// together with an unknown option still ends in kExitUsage.
int RunSkelmorctl(std::span<const std::string> args) {
  // The messaging library's own lines would only disturb the output; failures come back as
  // values and are reported once.
  brix::log::Logger::Instance().SetLevel(brix::log::Level::Panic);
  std::map<std::string, std::vector<FlagSpec>, std::less<>> flags;
  for (const auto& command : Commands()) flags[std::string(command.name)] = command.flags;

  auto line = ParseCommandLine(args, flags);
  if (!line) {
    std::fprintf(stderr, "skelmorctl: %s (see skelmorctl --help)\n", line.error().Text().c_str());
    return kExitUsage;
  }
  if (line->command.empty()) {
    // Help that was asked for is the output and goes to stdout; a call without a command is an
    // error, so the same text goes to stderr and stays out of a pipe.
    std::fputs(overview().c_str(), line->global.help ? stdout : stderr);
    return line->global.help ? kExitOk : kExitUsage;
  }
  for (const auto& command : Commands()) {
    if (command.name != line->command) continue;
    // Answered before the run function is called, so help needs no broker.
    if (line->global.help) {
      std::fputs(commandHelp(command).c_str(), stdout);
      return kExitOk;
    }
    // A password from -p wins over the environment; an empty one counts as not given.
    if (line->global.password.empty()) {
      if (const char* password = std::getenv("SKELMORCTL_PASSWORD"))
        line->global.password = password;
    }
    return command.run(*line);
  }
  // Reached for a name without a row, even with --help. If an unknown command comes with a flag
  // that is not global, ParseCommandLine has already failed, and the message names the flag
  // instead.
  std::fprintf(stderr, "skelmorctl: unknown command %s (see skelmorctl --help)\n",
               line->command.c_str());
  return kExitUsage;
}

// Returns the failure's status, so a caller can end with "return Report(line, failure)". A usage
// failure of stop reads "skelmorctl: stop: TEXT (see skelmorctl stop --help)".
int Report(const CommandLine& line, const Failure& failure) {
  std::string text = fmt::format("skelmorctl: {}: {}", line.command, failure.text);
  if (failure.status == kExitUsage)
    text += fmt::format(" (see skelmorctl {} --help)", line.command);
  std::fprintf(stderr, "%s\n", text.c_str());
  return failure.status;
}

// The status kExitUsage is also what makes Report add the pointer to the command's help.
Failure Usage(std::string text) { return Failure{kExitUsage, std::move(text)}; }

// Runs body once, and only after connecting. Its text is printed only on success, so a failure
// here leaves stdout untouched. The client is destroyed on return, so body must not keep the
// reference.
int WithClient(const CommandLine& line,
               const std::function<Outcome<std::string>(AdminClient&)>& body) {
  auto client = AdminClient::Connect(line.global);
  if (!client) return Report(line, client.error());
  auto output = body(**client);
  if (!output) return Report(line, output.error());
  // The text is written as it stands, so body supplies the final newline. The flush gets it out
  // before the status is returned, not just at program exit.
  std::fputs(output->c_str(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace skelmor::ctl
