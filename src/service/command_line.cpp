/*
 * Reads the options from left to right into a CommandLine and stops at the first argument that is
 * no option, so nothing after it is looked at. Help and errors print the usage to standard error
 * and return nullopt with exitStatus set; on success exitStatus is left as it was.
 */
#include "service/command_line.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace skelmor::service {
namespace {

void printUsage(const char* program) {
  fmt::print(stderr, "Usage of {}:\n  -c string\n    \tWork dir\n", program);
}

}  // namespace

std::optional<CommandLine> ParseCommandLine(int argc, char** argv, int& exitStatus) {
  const char* program = argc > 0 ? argv[0] : "skelmor";
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is no option ends them
    // One dash or two mean the same: "--c=/srv" gives the name "c" and the value "/srv".
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      printUsage(program);
      exitStatus = 0;
      return std::nullopt;
    }
    if (name != "c") {
      fmt::print(stderr, "flag provided but not defined: -{}\n", name);
      printUsage(program);
      exitStatus = 2;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argc) {
        fmt::print(stderr, "flag needs an argument: -c\n");
        printUsage(program);
        exitStatus = 2;
        return std::nullopt;
      }
      // Takes the next argument whatever it looks like, even "-h"; a repeated -c overwrites the
      // earlier one.
      value = argv[++i];
    }
    cl.workDirectory = std::string(*value);
  }
  if (cl.workDirectory.empty()) cl.workDirectory = "./";
  return cl;
}

}  // namespace skelmor::service
