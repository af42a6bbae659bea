/*
 * Pins the exact bytes that AppendLineProtocol writes and the points that NewPoint refuses. Valid
 * points come from MakePoint and are compared as whole strings, so order, escapes and the closing
 * line feed all count. The two halves belong together: the writer escapes what the format can
 * escape, and the builder turns away text that would not read back the same.
 */
#include "storage/line_protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace skelmor::storage {
namespace {

using namespace std::chrono_literals;

// The cast lets this compile for a clock coarser than nanoseconds, where there is no implicit
// conversion; whatever is finer than its tick is then cut off.
brix::TimePoint At(std::chrono::nanoseconds sinceEpoch) {
  return brix::TimePoint(std::chrono::duration_cast<brix::TimePoint::duration>(sinceEpoch));
}

// Pass parts that NewPoint accepts, as the value is taken whatever the check says. ASSERT would
// not compile in a function that returns a value. The default time is 1.5 s after the epoch:
// 1500000000 in ns, 1 in s.
Point MakePoint(std::string name, TagMap tags, FieldMap fields, brix::TimePoint time = At(1'500'000'000ns)) {
  auto point = NewPoint(std::move(name), std::move(tags), std::move(fields), time);
  EXPECT_TRUE(point.has_value()) << point.error().Text();
  return std::move(point.value());
}

std::string Encode(const Point& point, std::string_view precision = "ns") {
  std::string out;
  AppendLineProtocol(out, std::span(&point, 1), precision);
  return out;
}

// Tags and fields come out in key order, not in the order given: b before dev_id, and n before ok
// before value. An integer carries the suffix i and a double does not, so 1.0 is written as 1 and
// -3 as -3i.
TEST(LineProtocolTest, WritesEscapedNamesAndTypedValues) {
  // The points are built while the table is initialised, before a trace is set, so a row that
  // MakePoint fails on is reported without its name.
  const struct {
    const char* name;
    Point point;
    std::string want;
  } kCases[] = {
      {"tags sorted, integer suffix, booleans",
       MakePoint("power", {{"dev_id", "17"}, {"b", "x"}}, {{"value", 12.5}, {"n", std::int64_t{-3}}, {"ok", true}}),
       "power,b=x,dev_id=17 n=-3i,ok=true,value=12.5 1500000000\n"},
      {"measurement escapes comma and space only",
       MakePoint("a,b c=d\"e", {}, {{"v", false}}), "a\\,b\\ c=d\"e v=false 1500000000\n"},
      {"keys and tag values escape comma, equals and space",
       MakePoint("m", {{"k ,=", "v ,=\"'"}}, {{"f ,=\"", 1.0}}),
       "m,k\\ \\,\\==v\\ \\,\\=\"' f\\ \\,\\=\"=1 1500000000\n"},
      {"a backslash before other characters stays as it is",
       MakePoint("c:\\dir", {{"p", "a\\b"}}, {{"k\\x", 2.0}}), "c:\\dir,p=a\\b k\\x=2 1500000000\n"},
      {"text values quote and escape backslash and double quote, keep line feeds",
       MakePoint("m", {}, {{"s", std::string("say \"hi\"\\\nbye")}}),
       "m s=\"say \\\"hi\\\"\\\\\nbye\" 1500000000\n"},
      {"empty text value", MakePoint("m", {}, {{"s", std::string()}}), "m s=\"\" 1500000000\n"},
      {"empty tag keys and values are left out",
       MakePoint("m", {{"dev_type", ""}, {"", "x"}, {"a", "1"}}, {{"v", 1.0}}), "m,a=1 v=1 1500000000\n"},
      {"numbers in their shortest exact form",
       MakePoint("m", {}, {{"a", 0.1}, {"b", 1e21}, {"c", -2.5e-7}, {"d", std::int64_t{9223372036854775807}}}),
       "m a=0.1,b=1e+21,c=-2.5e-07,d=9223372036854775807i 1500000000\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.point), c.want);
  }
}

// Stamps are rounded down, not towards zero: 1.5 s before the epoch is -2 in s and -1 in m, where
// cutting off would give -1 and 0. After the epoch both agree: 1700000123 s / 60 = 28333335.4,
// written as 28333335. An empty precision means ns.
TEST(LineProtocolTest, TimestampsInTheBatchPrecision) {
  const Point point = MakePoint("m", {}, {{"v", 1.0}}, At(1'700'000'123'456'789'123ns));
  const Point before = MakePoint("m", {}, {{"v", 1.0}}, At(-1'500'000'000ns));
  const struct {
    std::string_view precision;
    std::string stamp;
    std::string beforeEpoch;
  } kCases[] = {
      {"ns", "1700000123456789123", "-1500000000"}, {"", "1700000123456789123", "-1500000000"},
      {"u", "1700000123456789", "-1500000"},        {"us", "1700000123456789", "-1500000"},
      {"ms", "1700000123456", "-1500"},             {"s", "1700000123", "-2"},
      {"m", "28333335", "-1"},                      {"h", "472222", "-1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.precision);
    EXPECT_EQ(Encode(point, c.precision), "m v=1 " + c.stamp + "\n");
    EXPECT_EQ(Encode(before, c.precision), "m v=1 " + c.beforeEpoch + "\n");
  }
}

// Points are not sorted the way tags are, so b stays before a, and text already in the buffer is
// kept.
TEST(LineProtocolTest, BatchIsOneLinePerPointInOrder) {
  const Point points[] = {MakePoint("b", {}, {{"v", 1.0}}), MakePoint("a", {}, {{"v", 2.0}})};
  std::string out = "kept:";
  AppendLineProtocol(out, points, "s");
  EXPECT_EQ(out, "kept:b v=1 1\na v=2 1\n");
}

// A line feed would end the line early, so "m\nx v=1" would become two lines. A backslash at the
// end of tag a's value would escape the comma that sets off tag b. The NUL row passes an explicit
// length because a plain C string would end at the NUL and give an empty name.
TEST(PointBuilderTest, RefusesWhatCannotBeWrittenUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::string measurement;
    TagMap tags;
    FieldMap fields;
    std::string error;
  } kCases[] = {
      {"no fields", "m", {{"a", "1"}}, {}, "point has no fields"},
      {"empty field name", "m", {}, {{"", 1.0}}, "point has a field with an empty name"},
      {"empty measurement", "", {}, {{"v", 1.0}}, "point has an empty measurement name"},
      {"not a number", "m", {}, {{"v", nan}}, "field \"v\" is not a finite number"},
      {"infinity", "m", {}, {{"v", -inf}}, "field \"v\" is not a finite number"},
      {"comment line", "#m", {}, {{"v", 1.0}}, "measurement name \"#m\" cannot be written: it starts with #"},
      // The server skips tabs and NUL bytes before a measurement and before the first field.
      {"leading tab in the measurement", "\tm", {}, {{"v", 1.0}},
       "measurement name \"\\tm\" cannot be written: it starts with a tab or NUL"},
      {"leading NUL in a field name", "m", {}, {{"v", 1.0}, {std::string("\0k", 2), 2.0}},
       "field name \"\\x00k\" cannot be written: it starts with a tab or NUL"},
      // The server refuses a whole write for a measurement name or field key that is not UTF-8.
      {"measurement not UTF-8", "m\xff", {}, {{"v", 1.0}},
       "measurement name \"m\\xff\" cannot be written: it is not UTF-8"},
      {"line feed in a tag value", "m", {{"t", "a\nb"}}, {{"v", 1.0}},
       "tag value \"a\\nb\" cannot be written: it holds a line feed"},
      {"line feed in the measurement", "m\nx v=1", {}, {{"v", 1.0}},
       "measurement name \"m\\nx v=1\" cannot be written: it holds a line feed"},
      {"trailing backslash in a tag value", "m", {{"a", "x\\"}, {"b", "y"}}, {{"v", 1.0}},
       "tag value \"x\\\\\" cannot be written: it holds a backslash at its end or before a comma, space, "
       "equals sign, double quote or backslash"},
      {"backslash before a comma in a tag key", "m", {{"a\\,b", "1"}}, {{"v", 1.0}},
       "tag key \"a\\\\,b\" cannot be written: it holds a backslash at its end or before a comma, space, "
       "equals sign, double quote or backslash"},
      {"backslash before a quote in a field name", "m", {}, {{"k\\\"", 1.0}},
       "field name \"k\\\\\\\"\" cannot be written: it holds a backslash at its end or before a comma, "
       "space, equals sign, double quote or backslash"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto point = NewPoint(c.measurement, c.tags, c.fields, At(0ns));
    // ASSERT, since error() below needs a refused point; an accepted one ends the test and the
    // later rows do not run.
    ASSERT_FALSE(point.has_value());
    EXPECT_EQ(point.error().Text(), c.error);
  }
}

TEST(PointBuilderTest, KeepsItsOwnCopies) {
  TagMap tags{{"dir", "import"}};
  FieldMap fields{{"value", 1.0}};
  auto point = NewPoint("m", tags, fields, At(5ns));
  ASSERT_TRUE(point.has_value());
  // Changed after the build: if the point referred to these maps, the checks below would see
  // export and 2.0.
  tags["dir"] = "export";
  fields["value"] = 2.0;
  EXPECT_EQ(point->Tags().at("dir"), "import");
  EXPECT_EQ(std::get<double>(point->Fields().at("value")), 1.0);
  EXPECT_EQ(point->Time(), At(5ns));
}

}  // namespace
}  // namespace skelmor::storage
