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

}  // namespace skelmor::ctl
