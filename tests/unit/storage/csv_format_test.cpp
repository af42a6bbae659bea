// The records of the CSV storage: value texts, quoting and the columns of a point.
#include "storage/csv/csv_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace skelmor::storage {
namespace {

// The type held by the value decides its text. Doubles get the shortest digits that read back as
// the same number, so 0.1 + 0.2 keeps all 17, and switch to an exponent below 0.0001 and from 1e6
// up: 999999.5 stays plain, 1000000.0 becomes 1e+06. Integers of that size stay plain, so 1234567
// has two texts depending on its type. Strings come back unquoted, since quoting belongs to the
// record step.
TEST(CsvFormatTest, ValueTexts) {
  const struct {
    FieldValue value;
    std::string text;
  } kCases[] = {
      {21.5, "21.5"},
      {1000000.0, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {123456.0, "123456"},
      {999999.5, "999999.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::int64_t{0}, "0"},
      {std::int64_t{-42}, "-42"},
      {std::int64_t{1234567}, "1234567"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {true, "true"},
      {false, "false"},
      {std::string("on, \"off\""), "on, \"off\""},
      {std::string(), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValueText(c.value), c.text);
  }
}

// A comma, double quote, line feed, carriage return or leading white space, Unicode spaces
// included, forces quotes, and so does a field that is exactly \. and nothing longer. Inner quotes
// are doubled, so a lone quote is written as four. Trailing spaces and bytes that are not valid
// UTF-8 pass unchanged.
TEST(CsvFormatTest, FieldsAreQuotedOnlyWhereNeeded) {
  const struct {
    std::string field, written;
  } kCases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {" leading", "\" leading\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\xC2\xA0no-break space", "\"\xC2\xA0no-break space\""},
      {"\xE3\x80\x80ideographic space", "\"\xE3\x80\x80ideographic space\""},
      {"trailing ", "trailing "},
      {"in side", "in side"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"'single'", "'single'"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xFF broken", "\xFF broken"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    std::string out;
    // The second field makes the separator visible even when the first is empty: that record is
    // just ,x and a line feed.
    const std::string fields[] = {c.field, "x"};
    AppendCsvRecord(out, fields);
    EXPECT_EQ(out, c.written + ",x\n");
  }
}

TEST(CsvFormatTest, ColumnsOfAPoint) {
  const auto t = brix::TimePoint(std::chrono::milliseconds(1700000000999));
  const struct {
    std::string name;
    TagMap tags;
    FieldMap fields;
    // Fixed order: name, time, seven tags, value, unit. Absent ones stay empty, other tags and
    // fields are dropped, and a unit that is not a string counts as absent.
    std::array<std::string, 11> columns;
  } kCases[] = {
      {"power",
       {{"dev_id", "12"}},
       {{"value", 21.5}, {"unit", std::string("W")}},
       {"power", "1700000000", "12", "", "", "", "", "", "", "21.5", "W"}},
      {"m",
       {{"dev_id", "1"},
        {"dev_type", "meter.main_elec"},
        {"dir", "import"},
        {"location_id", "3"},
        {"service", "meter_elec"},
        {"src", "zw"},
        {"topic", "pt:j1/mt:evt"},
        {"other", "x"}},
       {{"value", std::int64_t{7}}, {"extra", 1.0}},
       {"m", "1700000000", "1", "meter.main_elec", "import", "3", "meter_elec", "zw",
        "pt:j1/mt:evt", "7", ""}},
      {"no value",
       {},
       {{"unit", std::string("kWh")}},
       {"no value", "1700000000", "", "", "", "", "", "", "", "", "kWh"}},
      {"unit not text",
       {},
       {{"value", true}, {"unit", 3.0}},
       {"unit not text", "1700000000", "", "", "", "", "", "", "", "true", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto point = NewPoint(c.name, c.tags, c.fields, t);
    ASSERT_TRUE(point.has_value()) << point.error().Text();
    EXPECT_EQ(CsvColumns(*point), c.columns);
  }
  // -1500 ms is -1.5 s: rounding down gives -2, cutting toward zero would give -1. The positive
  // time above cannot tell the two apart.
  auto before1970 =
      NewPoint("old", {}, {{"value", 1.0}}, brix::TimePoint(std::chrono::milliseconds(-1500)));
  ASSERT_TRUE(before1970.has_value());
  EXPECT_EQ(CsvColumns(*before1970)[1], "-2") << "whole seconds, rounded down";
}

}  // namespace
}  // namespace skelmor::storage
