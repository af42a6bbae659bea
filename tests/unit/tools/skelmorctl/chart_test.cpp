/*
 * Compares rendered time charts and bar charts with their full expected text, character by
 * character. A ChartCase pairs samples and a frame with that text, which the helpers blanks,
 * repeat and lines assemble so that column counts stay readable. Columns are drawn in eighths of a
 * character cell, so a chart of height h has 8 * h steps. The expected clock labels are in UTC,
 * with second 0 shown as 00:00:00.
 */
#include "chart.hpp"

#include <gtest/gtest.h>

#include "utc_zone.hpp"

namespace skelmor::ctl {
namespace {


std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }
// Takes a string rather than a char because the block and line characters are several bytes long
// in UTF-8, so the constructor used in blanks cannot repeat them.
std::string repeat(std::string_view piece, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += piece;
  return text;
}

// One chart and the text expected of it.
struct ChartCase {
  const char* name;
  std::vector<TimeSample> samples;
  // The width covers the whole line: value label, a space, the axis and the plot.
  TimeChartFrame frame;
  std::string expected;
};

TEST(RenderTimeChartTest, DrawsColumnsInEighthsWithLabelledAxes) {
  // In the first case the label "8 W" leaves 20 - 3 - 2 = 15 columns, and the sample at 30 of 60 s
  // lands in column 7. Its value 4 of 8 is 8 of 16 eighths, one full line. In the second, the
  // samples 10 and 20 share column 0 with a mean of 15, while the axis still starts at the lowest
  // sample, 10: (15 - 10) / 20 * 40 = 10 eighths, a full line and "▂".
  const ChartCase kCases[] = {
      {"lowest value keeps one eighth; a span under an hour shows seconds, room for the start "
       "only",
       {{0, 0}, {30, 4}, {60, 8}},
       {.width = 20, .height = 2, .unit = "W", .from = 0, .to = 60},
       "8 W ┤" + blanks(14) + "█\n" + "0 W ┤▁" + blanks(6) + "█" + blanks(6) + "█\n" + "    └" +
           repeat("─", 15) + "\n" + "     00:00:00\n"},
      {"two samples in one column draw their mean; the middle line is labelled; empty columns "
       "stay blank; start and end labelled, no room for the middle",
       {{0, 10}, {1, 20}, {100, 30}},
       {.width = 30, .height = 5, .unit = "", .from = 0, .to = 100},
       "30 ┤" + blanks(25) + "█\n" + "   │" + blanks(25) + "█\n" + "20 ┤" + blanks(25) + "█\n" +
           "   │▂" + blanks(24) + "█\n" + "10 ┤█" + blanks(24) + "█\n" + "   └" + repeat("─", 26) +
           "\n" + "    00:00:00" + blanks(10) + "00:01:40\n"},
      {"a flat series on one line; hours and minutes for a span of hours, all three labelled",
       {{0, 5}, {7200, 5}},
       {.width = 40, .height = 1, .unit = "", .from = 0, .to = 7200},
       "5 ┤▁" + blanks(35) + "▁\n" + "  └" + repeat("─", 37) + "\n" + "   00:00" + blanks(11) +
           "01:00" + blanks(11) + "02:00\n"},
      {"samples outside the span are left out",
       {{-5, 1}, {61, 2}},
       {.width = 20, .height = 2, .unit = "W", .from = 0, .to = 60},
       "(no data)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderTimeChart(c.samples, c.frame), c.expected);
  }
}

// The chart's lines, each ended by a line break.
std::string lines(std::initializer_list<std::string> rows) {
  // Puts a line break after each row, the last included, as the renderer does.
  std::string text;
  for (const auto& row : rows) text += row + "\n";
  return text;
}

TEST(RenderTimeChartTest, AFlatSeriesGetsAnAxisAroundItsValueAndOnePointANote) {
  // A flat series has no span to scale by, so the axis is widened until the value sits halfway up.
  // At height 5 that is 20 of 40 eighths: two full lines and "▄". In the first case the plot has
  // 30 - 6 - 2 = 22 columns, and the sample halfway through the span falls at 10.5, drawn in
  // column 11. For zero, twice the value would still be zero, hence the axis from -1 to 1.
  const ChartCase kCases[] = {
      {"one point: the axis runs from zero to twice the value, the value's line in the middle",
       {{30, 4204}},
       {.width = 30, .height = 5, .unit = "W", .from = 0, .to = 60},
       lines({
           "8408 W ┤",
           "       │",
           "4204 W ┤" + blanks(11) + "▄",
           "       │" + blanks(11) + "█",
           "   0 W ┤" + blanks(11) + "█",
           "       └" + repeat("─", 22),
           blanks(8) + "00:00:00" + blanks(6) + "00:01:00",
           "(one point: 4204 W at 1970-01-01 00:00:30)",
       })},
      {"a flat series of two points: the same axis, no note",
       {{0, 5}, {7200, 5}},
       {.width = 40, .height = 5, .unit = "", .from = 0, .to = 7200},
       lines({
           "10 ┤",
           "   │",
           " 5 ┤▄" + blanks(34) + "▄",
           "   │█" + blanks(34) + "█",
           " 0 ┤█" + blanks(34) + "█",
           "   └" + repeat("─", 36),
           blanks(4) + "00:00" + blanks(11) + "01:00" + blanks(10) + "02:00",
       })},
      {"a flat negative series runs from twice the value up to zero",
       {{0, -3}, {60, -3}},
       {.width = 20, .height = 2, .unit = "", .from = 0, .to = 60},
       lines({
           " 0 ┤",
           "-6 ┤█" + blanks(14) + "█",
           "   └" + repeat("─", 16),
           blanks(4) + "00:00:00",
       })},
      {"a single zero: one either side",
       {{0, 0}},
       {.width = 20, .height = 5, .unit = "", .from = 0, .to = 60},
       lines({
           " 1 ┤",
           "   │",
           " 0 ┤▄",
           "   │█",
           "-1 ┤█",
           "   └" + repeat("─", 16),
           blanks(4) + "00:00:00",
           "(one point: 0 at 1970-01-01 00:00:00)",
       })},
      {"a chart of one line names the value itself",
       {{0, 5}, {60, 5}},
       {.width = 20, .height = 1, .unit = "W", .from = 0, .to = 60},
       lines({
           "5 W ┤▁" + blanks(13) + "▁",
           "    └" + repeat("─", 15),
           blanks(5) + "00:00:00",
       })},
      {"two different values keep the ordinary axis from the lowest to the highest",
       {{0, 5}, {60, 7}},
       {.width = 20, .height = 2, .unit = "", .from = 0, .to = 60},
       lines({
           "7 ┤" + blanks(16) + "█",
           "5 ┤▁" + blanks(15) + "█",
           "  └" + repeat("─", 17),
           blanks(3) + "00:00:00",
       })},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderTimeChart(c.samples, c.frame), c.expected);
  }
}

TEST(RenderTimeChartTest, SpansLongerThanADayShowTheDate) {
  const std::int64_t day = 86400;
  const std::string chart = RenderTimeChart(
      {{0, 1}, {2 * day, 2}}, {.width = 60, .height = 2, .unit = "kWh", .from = 0, .to = 2 * day});
  // The chart ends with a line break, so the search starts one character before it and finds the
  // break that precedes the last line; the + 1 steps past that one.
  const std::string lastLine = chart.substr(chart.rfind('\n', chart.size() - 2) + 1);
  // Value labels 7 columns wide ("1.5 kWh"), so the plot has 60 - 7 - 2 = 51 columns: start
  // at 0, middle centred at 20, end at 40.
  EXPECT_EQ(lastLine,
            blanks(9) + "01-01 00:00" + blanks(9) + "01-02 00:00" + blanks(9) + "01-03 00:00\n");
}

TEST(RenderBarChartTest, ScalesToTheLargestValueInEighths) {
  // Labels 2 wide, values 6 wide ("-1 kWh"): bars get 30 - 2 - 6 - 3 = 19 columns.
  const std::string expected = "a  │" + repeat("█", 19) + "  4 kWh\n" + "bb │" + repeat("█", 9) +
                               "▌" + blanks(9) + "  2 kWh\n" + "c  │" + repeat("█", 4) + "▊" +
                               blanks(14) + "  1 kWh\n" + "d  │" + blanks(19) + " -1 kWh\n";
  // The largest value fills all 19 columns, or 152 eighths. 2 of 4 is 76 eighths, nine full blocks
  // and "▌"; 1 of 4 is 38, four full blocks and "▊". A negative value gets an empty bar but keeps
  // its label and number, and its sign counts towards the width of the value column.
  EXPECT_EQ(RenderBarChart({{"a", 4}, {"bb", 2}, {"c", 1}, {"d", -1}}, 30, "kWh"), expected);
  // No bars give empty text, unlike a time chart without samples in its span, which says so.
  EXPECT_EQ(RenderBarChart({}, 30, "kWh"), "");
}

}  // namespace
}  // namespace skelmor::ctl
