// The commands of skelmorctl: their names, flags and help texts, and the code that runs each.
//
// Every command returns the process's exit status (exit_status.hpp). Output for people goes to
// standard output; a failure is one line "skelmorctl: <command>: <what>" on standard error.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin_client.hpp"
#include "cli.hpp"

namespace skelmor::ctl {

struct Command {
  std::string_view name;
  std::string_view synopsis;  // after "skelmorctl [options] "
  std::string_view summary;   // one line for the overview
  std::string_view details;   // the command's --help, after its synopsis
  std::vector<FlagSpec> flags;
  std::function<int(const CommandLine&)> run;
};

// All commands, in the order of the overview.
const std::vector<Command>& Commands();

// Runs skelmorctl with the arguments after the program name.
int RunSkelmorctl(std::span<const std::string> args);

// The command groups (one file each).
int RunList(const CommandLine& line);
int RunControl(const CommandLine& line);  // start, stop, restart
int RunAdd(const CommandLine& line);
int RunLogLevel(const CommandLine& line);
int RunManifest(const CommandLine& line);
int RunStats(const CommandLine& line);
int RunQuery(const CommandLine& line);
int RunPoints(const CommandLine& line);
int RunEnergyPeaks(const CommandLine& line);
int RunMissing(const CommandLine& line);
int RunPlot(const CommandLine& line);

// Shared by the commands: connects, runs `body` on the client and prints what it returns, or
// reports the failure; returns the exit status.
int WithClient(const CommandLine& line,
               const std::function<Outcome<std::string>(AdminClient&)>& body);
// Prints "skelmorctl: <command>: <text>" on standard error and returns the failure's status.
int Report(const CommandLine& line, const Failure& failure);
// A usage error of the command: reported with kExitUsage and a hint to its --help.
Failure Usage(std::string text);

// The terminal's width in columns (TIOCGWINSZ on standard output; COLUMNS; else 80).
int TerminalWidth();

}  // namespace skelmor::ctl
