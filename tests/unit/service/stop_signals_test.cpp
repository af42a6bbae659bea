// The stop signals: the request, and the last resort when the orderly stop cannot finish.
#include "service/stop_signals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/death_test_style.hpp"

namespace skelmor::service {
namespace {

using namespace std::chrono_literals;

void printBanner() { std::fputs("stop banner\n", stderr); }

TEST(StopSignalsTest, ASignalRequestsStopAndAnOrderlyEndStandsTheLastResortDown) {
  {
    StopSignals signals(50ms, printBanner);
    EXPECT_FALSE(signals.WaitFor(20ms));
    EXPECT_FALSE(signals.StopRequested());
  }  // no signal came: the task ends all the same
  {
    StopSignals signals(50ms, printBanner);
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(signals.WaitFor(5s));
    EXPECT_TRUE(signals.Token().stop_requested());
  }  // ended within the grace period: no last resort
  std::this_thread::sleep_for(100ms);
  SUCCEED() << "the process goes on";
}

TEST(StopSignalsDeathTest, AStopThatCannotFinishEndsWithTheBannerAndStatusZero) {
  skelmor::testing::UseReexecutingDeathTests();
  EXPECT_EXIT(
      {
        StopSignals signals(200ms, printBanner);
        ::kill(::getpid(), SIGTERM);
        signals.Wait();
        std::this_thread::sleep_for(30s);  // a wait that nothing cuts short
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "Received signal terminated(.|\n)*stop banner");
}

}  // namespace
}  // namespace skelmor::service
