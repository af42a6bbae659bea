// Charts drawn with Unicode block characters, for a terminal. Pure: times are rendered in the
// process's local time zone, everything else comes from the arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skelmor::ctl {

struct TimeSample {
  std::int64_t time;  // Unix seconds
  double value;
};

struct TimeChartFrame {
  int width = 80;         // columns of the whole chart, labels included
  int height = 10;        // lines of bars
  std::string unit;       // after the value labels: "W"
  std::int64_t from = 0;  // the time span of the x axis, Unix seconds; from < to
  std::int64_t to = 0;
};

// A column chart of the samples over [from, to]: each plot column shows the mean of the samples
// that fall into its slice of time as a bar from the lowest value up, in eighths of a line
// ("▁".."█"), at least one eighth for a column with data; columns without data stay blank. The
// value axis is labelled with the highest, middle and lowest value and the unit; the time axis
// with the local times of its start, middle and end where they fit (with seconds for spans under
// an hour, with the date for spans longer than a day). A flat series (one value throughout) of
// more than one line is drawn on an axis from zero to twice its value (-1 to 1 for zero), half
// height, so that the labels differ; a single sample adds the line "(one point: VALUE at TIME)".
// No samples in the span: "(no data)\n".
std::string RenderTimeChart(const std::vector<TimeSample>& samples, const TimeChartFrame& frame);

struct Bar {
  std::string label;
  double value;  // negative values draw as empty bars
};

// One line per bar: the label, "│", the bar scaled so that the largest value fills the room left
// in `width` (eighths of a column: "▏".."█"), then the value and its unit.
std::string RenderBarChart(const std::vector<Bar>& bars, int width, std::string_view unit);

}  // namespace skelmor::ctl
