// The style of death tests whose statement runs threads of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace skelmor::testing {

// Re-executes the test program for the statement ("threadsafe"), so that no thread the test
// program left behind can hold a lock in the child. Under user-mode emulation with no registered
// binary format (the armhf toolchain runs tests with SKELMOR_TEST_EMULATED set) the program cannot
// execute itself; the child is forked from the running program instead.
inline void UseReexecutingDeathTests() {
  const char* emulated = std::getenv("SKELMOR_TEST_EMULATED");
  GTEST_FLAG_SET(death_test_style,
                 emulated != nullptr && *emulated != '\0' ? "fast" : "threadsafe");
}

}  // namespace skelmor::testing
