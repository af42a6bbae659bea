/*
 * These tests pin down how topic text is split, matched and trimmed. Table rows give a route or
 * topic with its expected answer, and each row is traced so a failure names its input. Matching
 * works level by level, where "+" stands for one level, even an empty one, and "#" accepts the
 * rest. A stress test then adds very long and random topics.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brixlib/topics.hpp"

namespace brix {
namespace {

TEST(UtilsTest, RouteIncludesTopic) {
  const struct {
    const char* route;
    const char* topic;
    bool want;
  } kCases[] = {
      {"a/#", "a", true},  // "#" also matches the parent level
      {"a/#", "a/b/c", true},
      {"a/#", "a/", true},
      {"a/#", "ab", false},
      {"a/#", "b/a", false},
      {"a/#", "", false},
      {"a/+", "a/b", true},
      {"a/+", "a/", true},  // an empty last level is a level
      {"a/+", "a", false},
      {"a/+", "a/b/c", false},
      {"+", "", true},
      {"+", "a/b", false},
      {"+/+", "/", true},
      {"#", "", true},
      {"#", "a/b/c", true},
      {"#", "/a", true},
      {"#", "$SYS/broker/load", true},  // no special case for "$" topics
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"a/b", "a", false},
      {"a/b", "A/b", false},
      {"a/b", "a/+", false},  // wildcards in the topic are plain text
      {"a/+", "a/+", true},
      {"a", "ab", false},
      {"ab", "a", false},
      {"", "", true},
      {"", "a", false},
      {"", "/", false},
      {"/", "/", true},
      {"/", "", false},
      {"a/#/c", "a/x/y", true},  // "#" ends the comparison wherever it stands
      {"a/#/c", "a", true},
      {"pt:j1/mt:evt/rt:dev/+/+/sv:meter_elec/#",
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", true},
      {"pt:j1/mt:evt/rt:dev/+/+/sv:meter_elec/#",
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:2_0", false},
      {"pt:j1/mt:evt/rt:dev/#", "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1", false},
  };
  // The order of arguments matters: only the route's wildcards count. Route "a/+" takes topic
  // "a/b", while route "a/b" refuses topic "a/+".
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("route='{}' topic='{}'", c.route, c.topic));
    EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.want);
  }
}

TEST(UtilsTest, RouteMatchingHoldsOnLongAndRandomTopics) {
  std::string deep;
  // Builds 100000 levels, or 200000 characters, so a matcher that recursed once per level would
  // risk running out of stack.
  for (int i = 0; i < 100000; ++i) deep += "x/";
  EXPECT_TRUE(RouteIncludesTopic(deep + "+", deep + "y"));
  EXPECT_FALSE(RouteIncludesTopic(deep + "+", deep + "y/z"));

  // Any text is a route that includes itself, and "#" includes everything.
  std::mt19937 rng(7);
  // The separator and both wildcards are in the alphabet, so random texts often hit the special
  // cases.
  constexpr std::string_view kAlphabet("a/+#", 4);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int round = 0; round < 5000; ++round) {
    std::string topic;
    // Lengths run from 0 to 15, so the empty topic is drawn too. The fixed seed above makes a
    // failing text come back on the next run.
    for (int n = static_cast<int>(rng() % 16); n > 0; --n) topic += kAlphabet[pick(rng)];
    ASSERT_TRUE(RouteIncludesTopic(topic, topic)) << topic;
    ASSERT_TRUE(RouteIncludesTopic("#", topic)) << topic;
  }
}

TEST(UtilsTest, TopicLevelsHandsOutEveryLevel) {
  const struct {
    const char* topic;
    std::vector<std::string_view> want;
  } kCases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a/", {"a", ""}},
      {"/a//b", {"", "a", "", "b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    TopicLevels levels(c.topic);
    std::vector<std::string_view> got;
    // Next fills the level and returns false once none is left. A separator at the end still
    // yields a last empty level, so "a/" gives two.
    for (std::string_view level; levels.Next(level);) got.push_back(level);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(levels.Done());
  }
}

TEST(UtilsTest, TrimSpace) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", ""}, {" \t\r\n\v\f", ""}, {"  a b  ", "a b"}, {"site1", "site1"}, {"\na\t", "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace brix
