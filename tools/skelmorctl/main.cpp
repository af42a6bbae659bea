// skelmorctl: operates a running Skelmor service through the broker. See --help.
#include <string>
#include <vector>

#include "commands.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return skelmor::ctl::RunSkelmorctl(args);
}
