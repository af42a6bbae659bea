// How many threads the test program runs.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace skelmor::testing {

// The number of threads this test program runs now (the "Threads:" line of /proc/self/status).
inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  ADD_FAILURE() << "no thread count in /proc/self/status";
  return -1;
}

}  // namespace skelmor::testing
