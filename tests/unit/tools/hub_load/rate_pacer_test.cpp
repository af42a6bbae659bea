#include "rate_pacer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace skelmor::tools {
namespace {

using namespace std::chrono_literals;
using Clock = RatePacer::Clock;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RatePacerTest, PlannedMessagesAndDueTimes) {
  const struct {
    const char* name;
    double rate;
    std::optional<std::uint64_t> count;
    std::optional<std::chrono::duration<double>> duration;
    std::uint64_t planned;
    std::uint64_t index;
    std::chrono::microseconds due;  // of message `index` after the start
  } kCases[] = {
      {"rate and duration", 1000, std::nullopt, 2.5s, 2500, 500, 500ms},
      {"count below the duration's", 1000, 100, 2.5s, 100, 99, 99ms},
      {"duration below the count", 200, 10000, 1s, 200, 1, 5ms},
      {"count only", 3, 7, std::nullopt, 7, 2, 666666us},
      {"fractional rate", 0.5, std::nullopt, 9s, 4, 3, 6s},
      {"unpaced with a count", 0, 50, std::nullopt, 50, 49, 0us},
      {"unpaced with a duration", 0, std::nullopt, 1s, kMax, 1000, 0us},
      {"no limit", 10, std::nullopt, std::nullopt, kMax, 10, 1s},
  };
  const Clock::time_point start{};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RatePacer pacer(c.rate, c.count, c.duration);
    EXPECT_EQ(pacer.Planned(), c.planned);
    EXPECT_NEAR(std::chrono::duration<double>(pacer.DueTime(start, c.index) - start).count(),
                std::chrono::duration<double>(c.due).count(), 1e-6);
    EXPECT_FALSE(pacer.Finished(start, start, 0));
    if (c.planned != kMax) {
      EXPECT_TRUE(pacer.Finished(start, start, c.planned));
    }
  }
  // Unpaced, the duration ends the run by the clock.
  const RatePacer unpaced(0, std::nullopt, 1s);
  EXPECT_FALSE(unpaced.Finished(start, start + 999ms, 123456));
  EXPECT_TRUE(unpaced.Finished(start, start + 1s, 123456));
}

// A sender that waits for each due time keeps the rate: 100 messages at 1000/s take 99 ms from
// the first to the last, a slow first wake-up included.
TEST(RatePacerTest, WaitingForDueTimesKeepsTheRate) {
  const RatePacer pacer(1000, 100, std::nullopt);
  const auto start = Clock::now();
  std::this_thread::sleep_for(20ms);  // late from the start: the first messages catch up
  std::uint64_t sent = 0;
  for (std::uint64_t i = 0; !pacer.Finished(start, Clock::now(), i); ++i) {
    std::this_thread::sleep_until(pacer.DueTime(start, i));
    ++sent;
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(sent, 100U);
  EXPECT_GE(elapsed, 99ms);
  EXPECT_LT(elapsed, 400ms);  // generous: a busy machine wakes late
}

}  // namespace
}  // namespace skelmor::tools
