/*
 * Checks stoppable waits and periodic callbacks against the real clock. A Ticker runs its callback
 * on another thread, so the tests count ticks in atomics or under a mutex, wait for them with a
 * bounded poll, end the Ticker and look for late ticks. Counters and flags that a callback
 * captures by reference are declared before the Ticker, so they still exist when it is destroyed.
 */
#include "brixlib/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>

#include "support/thread_count.hpp"

namespace brix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using skelmor::testing::ThreadCount;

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
  // Gives the sleeper time to enter its wait. Should it start later, it finds the stop already
  // requested and the checks still hold.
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
    // At a 1ms period, a tick whose false result was ignored would repeat many times in this span,
    // whereas with kForever none falls due.
    std::this_thread::sleep_for(30ms);
    const auto start = Clock::now();
    // Assigning an empty Ticker ends the running one, and must not wait out the rest of its
    // period.
    ticker = {};  // as the owners stop theirs
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_EQ(ticks.load(), c.wantTicks);
  }
}

// Waits, for at most kPrompt, until `done` holds.
template <class Condition>
bool Within(Condition done) {
  const auto deadline = Clock::now() + kPrompt;
  while (!done()) {
    // One more look at the deadline, so a condition that came true during the last sleep still
    // counts.
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskTest, TickersShareOneThread) {
  std::mutex mu;
  std::set<std::thread::id> tickThreads;  // guarded by mu
  std::atomic<int> ticking{0};            // tickers that have ticked at least once
  // Each Ticker gets its own `seen` flag, touched only under mu, so `ticking` counts distinct
  // Tickers and not ticks: it reaches 4 once all four have run.
  auto ticker = [&](bool& seen) {
    return Ticker(2ms, [&] {
      std::lock_guard lock(mu);
      tickThreads.insert(std::this_thread::get_id());
      if (!seen) ++ticking;
      seen = true;
      return true;
    });
  };
  bool seen[4] = {};
  Ticker first = ticker(seen[0]);
  ASSERT_TRUE(Within([&] { return ticking.load() == 1; }));
  // Taken after the first tick, so the shared thread is already part of the count.
  const int threads = ThreadCount();
  Ticker second = ticker(seen[1]);
  Ticker third = ticker(seen[2]);
  Ticker fourth = ticker(seen[3]);
  ASSERT_TRUE(Within([&] { return ticking.load() == 4; }));
  EXPECT_EQ(ThreadCount(), threads) << "a further Ticker starts no thread";
  // The Tickers are still running, so reading the set needs the lock. Declared last, it is
  // released before they are destroyed, and a tick blocked on mu can finish.
  std::lock_guard lock(mu);
  EXPECT_EQ(tickThreads.size(), 1u);
  EXPECT_EQ(tickThreads.count(std::this_thread::get_id()), 0u);
}

TEST(TaskTest, StopWaitsForATickUnderWay) {
  std::binary_semaphore entered{0};
  std::binary_semaphore release{0};
  std::atomic<bool> tickReturned{false};
  // The tick reports its start and then blocks until the test lets it go, so the test decides how
  // long it is under way. Returning false keeps a second tick from blocking on `release` again.
  Ticker ticker(1ms, [&] {
    entered.release();
    release.acquire();
    tickReturned = true;
    return false;
  });
  ASSERT_TRUE(entered.try_acquire_for(kPrompt));
  auto stopping = std::async(std::launch::async, [&] { ticker.Stop(); });
  EXPECT_EQ(stopping.wait_for(30ms), std::future_status::timeout) << "the tick still runs";
  release.release();
  ASSERT_EQ(stopping.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(tickReturned.load());
}

TEST(TaskTest, ATickerStoppedOrDestroyedInsideItsOwnTickEndsThere) {
  const struct {
    const char* name;
    void (*end)(std::unique_ptr<Ticker>& ticker);
  } kCases[] = {
      {"Stop", [](std::unique_ptr<Ticker>& ticker) { ticker->Stop(); }},
      {"assigning {}", [](std::unique_ptr<Ticker>& ticker) { *ticker = {}; }},
      {"destroying it", [](std::unique_ptr<Ticker>& ticker) { ticker.reset(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ticks{0};
    std::atomic<bool> armed{false};  // set once the Ticker is in place
    std::atomic<bool> ended{false};
    auto ticker = std::make_unique<Ticker>();
    // The tick's captures outlive the end of its own Ticker (the sanitizer tree sees a use after
    // it was freed).
    auto text = std::make_shared<std::string>("still here");
    *ticker = Ticker(1ms, [&, text, end = c.end] {
      // Ticks may come while the test thread is still assigning to `*ticker`, so they leave it
      // alone until `armed` is set.
      if (!armed) return true;
      ++ticks;
      end(ticker);
      // Reads a capture after the Ticker has ended. The test drops its own reference below, so the
      // string then lives only through the callback.
      ended = *text == "still here";
      return true;
    });
    text.reset();
    armed = true;
    ASSERT_TRUE(Within([&] { return ended.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), 1) << "no tick after the end";
  }
}

// Fork-style death tests run their statement in a child that has none of the parent's threads.
TEST(TickerDeathTest, AForkedChildTicksOnATimerOfItsOwn) {
  // The "fast" style forks and goes straight on with the statement, so the child inherits the
  // parent's memory; the "threadsafe" style would start the program anew.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::atomic<int> parentTicks{0};
  // This Ticker ticks before the fork, so the child inherits the state of a running timer without
  // its thread. The child exits with 0 only if its own three ticks arrive within kPrompt.
  Ticker parent(1ms, [&] {
    ++parentTicks;
    return true;
  });
  ASSERT_TRUE(Within([&] { return parentTicks.load() > 0; }));
  EXPECT_EXIT(
      {
        std::atomic<int> ticks{0};
        Ticker child(1ms, [&] { return ++ticks < 3; });
        std::_Exit(Within([&] { return ticks.load() == 3; }) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TaskTest, RunEveryAfterAStopRequestNeverTicks) {
  std::stop_source source;
  source.request_stop();
  int ticks = 0;
  // A zero period makes a tick due at once. The limit of 100 turns a lost stop into a failed check
  // instead of an endless loop.
  RunEvery(source.get_token(), 0ns, [&] { return ++ticks < 100; });
  EXPECT_EQ(ticks, 0) << "a stop wins over a tick that is due";
}

}  // namespace
}  // namespace brix
