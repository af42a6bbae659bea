/*
 * These tests fix the text forms of values. FloatText and JsonFloatText both print the shortest
 * digits that identify a double but switch to an exponent at different sizes. ValueText covers
 * containers, optionals, variants and errors.
 */
#include "brixlib/value_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_map>

namespace brix {
namespace {

// Large values switch between 123456, printed plainly, and 1e6; small ones between 0.0001 and
// 0.00001. The exponent has at least two digits, as in "1e-05".
TEST(ValueTextTest, FloatsUseShortestDigitsAndExponentRule) {
  const struct {
    double in;
    const char* want;
  } kCases[] = {
      {0, "0"},          {1, "1"},
      {1.5, "1.5"},      {-2.25, "-2.25"},
      {0.1, "0.1"},      {123456, "123456"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"}, {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FloatText(c.in), c.want);
  }
}

// Here the plain range is wider: 1e20 is written out in full and 1e21 is not. Exponents are not
// padded, so 1e-7 gives "1e-7" where FloatText would pad it to two digits.
TEST(ValueTextTest, JsonFloatsAreShortestAndPlainInTheUsualRange) {
  const struct {
    double in;
    const char* want;
  } kCases[] = {
      {85, "85"},           {0, "0"},           {-0.5, "-0.5"},
      {1234.5, "1234.5"},   {0.000001, "0.000001"}, {1e-7, "1e-7"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JsonFloatText(c.in), c.want);
  }
}

TEST(ValueTextTest, ContainersAndScalars) {
  EXPECT_EQ(ValueText(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  // An unordered map has no fixed iteration order, so this text holds only if the keys are sorted
  // first.
  EXPECT_EQ(ValueText(std::unordered_map<std::string, double>{{"z", 0.5}, {"y", 2}}),
            "map[y:2 z:0.5]");
  EXPECT_EQ(ValueText(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(ValueText(std::vector<std::string>{}), "[]");
  // A vector<bool> hands out proxy objects rather than plain bools, so its elements need a check
  // of their own.
  EXPECT_EQ(ValueText(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(ValueText(std::optional<int>{}), "<nil>");
  EXPECT_EQ(ValueText(nullptr), "<nil>");
  EXPECT_EQ(ValueText(std::string("text")), "text");
  EXPECT_EQ(ValueText(-42L), "-42");
  EXPECT_EQ(ValueText(Error::New("boom")), "boom");
  EXPECT_EQ(ValueText(std::variant<std::monostate, int>{}), "<nil>");
}

}  // namespace
}  // namespace brix
