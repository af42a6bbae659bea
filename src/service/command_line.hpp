#pragma once

#include <optional>
#include <string>

namespace skelmor::service {

struct CommandLine {
  std::string workDirectory;  // -c; "./" when absent or empty
};

// Parses the options. Prints the usage text and returns the exit status to end with when the
// program should not run: 0 for -h, 2 for an unknown option or a missing value.
std::optional<CommandLine> ParseCommandLine(int argc, char** argv, int& exitStatus);

}  // namespace skelmor::service
