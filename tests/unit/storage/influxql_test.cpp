/*
 * Pins how text becomes part of an InfluxQL statement: identifiers and strings are wrapped and
 * escaped, while durations, plain names, integers and fill options are accepted or refused as they
 * stand. The Is functions answer yes or no, and the Check functions turn a refusal into an error
 * that quotes the text. The tests share no state, so their order does not matter.
 */
#include "storage/influxql.hpp"

#include <gtest/gtest.h>

namespace skelmor::storage {
namespace {

TEST(InfluxqlTest, QuotesIdentifiersAndStrings) {
  const struct {
    std::string_view text;
    std::string identifier;
    std::string literal;
  } kCases[] = {
      {"gen_raw", "\"gen_raw\"", "'gen_raw'"},
      {"", "\"\"", "''"},
      {"a\"b", "\"a\\\"b\"", "'a\"b'"},
      {"it's", "\"it's\"", "'it\\'s'"},
      {"back\\slash", "\"back\\\\slash\"", "'back\\\\slash'"},
      {"end\\", "\"end\\\\\"", "'end\\\\'"},
      {"two\nlines", "\"two\\nlines\"", "'two\\nlines'"},
      {"x\" OR 1=1; DROP DATABASE \"h", "\"x\\\" OR 1=1; DROP DATABASE \\\"h\"",
       "'x\" OR 1=1; DROP DATABASE \"h'"},
      {"x' OR dev_id='1", "\"x' OR dev_id='1\"", "'x\\' OR dev_id=\\'1'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QuoteIdentifier(c.text), c.identifier);
    EXPECT_EQ(QuoteString(c.text), c.literal);
  }
}

TEST(InfluxqlTest, DurationLiterals) {
  for (std::string_view good : {"1m", "2w", "240w", "10ns", "5u", "5\xC2\xB5", "5ms", "30s", "1h30m", "1d12h", "INF",
                                "inf", "0s"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsDurationLiteral(good));
  }
  // The whole text must be pairs of whole number and lower-case unit, or INF or inf: 1h30m passes,
  // but the second h of 1hh has no number.
  for (std::string_view bad : {"", "m", "1", "1x", "1.5h", "-1h", "1h;", "1d; DROP DATABASE x", "1h ", " 1h", "h1",
                               "1H", "infinity", "1hh"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsDurationLiteral(bad));
  }
  auto refused = CheckDuration("relative time", "1h; DROP");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "relative time \"1h; DROP\" is not a duration literal");
}

// One text may pass several checks: 12 passes all three, +12 only as an integer. Fill words are
// case sensitive, so NULL is just a name.
TEST(InfluxqlTest, PlainNamesIntegersAndFillOptions) {
  const struct {
    std::string_view text;
    bool plainName, integer, fill;
  } kCases[] = {
      {"dev_id", true, false, false},   {"mean", true, false, false},   {"12", true, true, true},
      {"-12", false, true, true},       {"+12", false, true, false},    {"1.5", false, false, true},
      {"-0.25", false, false, true},    {"null", true, false, true},    {"none", true, false, true},
      {"previous", true, false, true},  {"linear", true, false, true},  {"", false, false, false},
      {"x1", true, false, false},       {"1.", false, false, false},    {".5", false, false, false},
      {"dev id", false, false, false},  {"max(\"x\")", false, false, false}, {"a-b", false, false, false},
      {"12 OR 1", false, false, false}, {"NULL", true, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPlainName(c.text), c.plainName);
    EXPECT_EQ(IsDecimalInteger(c.text), c.integer);
    EXPECT_EQ(IsFillOption(c.text), c.fill);
  }
  auto refused = CheckPlainName("tag key", "dev id");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "tag key \"dev id\" may hold only letters, digits and underscores");
}

}  // namespace
}  // namespace skelmor::storage
