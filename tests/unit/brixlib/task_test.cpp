#include "brixlib/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace brix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any test may take: only the stop request can end such a wait in time.
constexpr auto kForever = 1h;
// What "at once" is allowed to take on a loaded build machine.
constexpr auto kPrompt = 2s;

TEST(TaskTest, SleepForRunsItsDurationUnlessStopped) {
  std::stop_source running;
  const auto start = Clock::now();
  EXPECT_TRUE(SleepFor(running.get_token(), 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(SleepFor(stopped.get_token(), kForever)) << "stopped before the call";
}

TEST(TaskTest, StopEndsALongSleepAtOnce) {
  std::stop_source source;
  auto sleeping = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    const bool slept = SleepFor(source.get_token(), kForever);
    return std::pair(slept, Clock::now() - start);
  });
  std::this_thread::sleep_for(20ms);
  source.request_stop();
  ASSERT_EQ(sleeping.wait_for(kPrompt), std::future_status::ready);
  const auto [slept, took] = sleeping.get();
  EXPECT_FALSE(slept);
  EXPECT_LT(took, kPrompt);
}

TEST(TaskTest, TickerTicksEveryPeriodUntilStopped) {
  std::atomic<int> ticks{0};
  Ticker ticker(5ms, [&] {
    ++ticks;
    return true;
  });
  EXPECT_TRUE(ticker.Running());
  const auto deadline = Clock::now() + kPrompt;
  while (ticks.load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GE(ticks.load(), 3);
  ticker.Stop();
  EXPECT_FALSE(ticker.Running());
  const int atStop = ticks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), atStop) << "no tick after Stop returned";
  ticker.Stop();  // a second Stop does nothing
}

TEST(TaskTest, TickerStopsPromptlyAndATickCanEndIt) {
  const struct {
    const char* name;
    std::chrono::nanoseconds period;
    bool keepTicking;
    int wantTicks;  // once Stop has returned
  } kCases[] = {
      {"stopped during a long period: no tick is due yet", kForever, true, 0},
      {"a tick that returns false is the last", 1ms, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ticks{0};
    Ticker ticker(c.period, [&] {
      ++ticks;
      return c.keepTicking;
    });
    std::this_thread::sleep_for(30ms);
    const auto start = Clock::now();
    ticker = {};  // as the owners stop theirs
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_EQ(ticks.load(), c.wantTicks);
  }
}

TEST(TaskTest, RunEveryAfterAStopRequestNeverTicks) {
  std::stop_source source;
  source.request_stop();
  int ticks = 0;
  RunEvery(source.get_token(), 0ns, [&] { return ++ticks < 100; });
  EXPECT_EQ(ticks, 0) << "a stop wins over a tick that is due";
}

}  // namespace
}  // namespace brix
