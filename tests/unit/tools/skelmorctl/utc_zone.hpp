// Local times in these tests are UTC, whatever the machine's zone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace skelmor::ctl {

class UtcZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Registered once per test program, however many of its files include this header.
[[maybe_unused]] inline auto* const kUtcZone = ::testing::AddGlobalTestEnvironment(new UtcZone);

}  // namespace skelmor::ctl
