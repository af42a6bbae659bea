/*
 * Checks the conversion between duration texts such as "1h30m" and Duration values in both
 * directions, along with the exact reason given for a refused text. Each test walks a table, and
 * the tests share no state.
 */
#include "api/energy/duration_text.hpp"

#include <gtest/gtest.h>

namespace skelmor::api {
namespace {

using namespace std::chrono_literals;

// A text is one optional sign followed by numbers with units, which are added up: "1h30m" is 90
// minutes. Only zero may go without a unit. Digits may be missing on one side of the point, and
// what lies below a nanosecond is dropped.
TEST(DurationTextTest, Parses) {
  const struct {
    const char* text;
    Duration want;
  } kCases[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"0s", 0s},
      {"15m", 15min},
      {"90s", 90s},
      {"1h30m", 90min},
      {"0.5h", 30min},
      {".5h", 30min},
      {"1.h", 1h},
      {"-5m", -5min},
      {"+5m", 5min},
      {"1.5ms", 1500us},
      {"2us", 2us},
      {"3\xC2\xB5s", 3us},
      {"4ns", 4ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.0000000001s", 0ns},  // below a nanosecond
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(*d, c.want);
  }
}

// The reason quotes the whole text, and the unknown unit as far as it runs, blank included. One
// nanosecond more than Duration::max() is refused rather than wrapped around.
TEST(DurationTextTest, RefusesWithTheReason) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"5 minutes", R"(unknown unit " minutes" in duration "5 minutes")"},
      {"5", R"(missing unit in duration "5")"},
      {"1h5", R"(missing unit in duration "1h5")"},
      {"5x", R"(unknown unit "x" in duration "5x")"},
      {"5M", R"(unknown unit "M" in duration "5M")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {".h", R"(invalid duration ".h")"},
      {"h", R"(invalid duration "h")"},
      {" 5m", R"(invalid duration " 5m")"},
      {"--5m", R"(invalid duration "--5m")"},
      {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
      {"9999999999999999999h", R"(invalid duration "9999999999999999999h")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

// From one second up, the lower units are written even when zero, so 15 minutes gives "15m0s".
// Below a second the largest fitting unit takes a fraction: 1500ns is "1.5" microseconds.
// Duration::min() is listed because its magnitude is one greater than the maximum, so simply
// negating it would overflow.
TEST(DurationTextTest, Writes) {
  const struct {
    Duration d;
    const char* want;
  } kCases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {90s, "1m30s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {25h + 1ns, "25h0m0.000000001s"},
      {-5min, "-5m0s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.d), c.want);
  }
}

}  // namespace
}  // namespace skelmor::api
