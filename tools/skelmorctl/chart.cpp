#include "chart.hpp"

#include <algorithm>
#include <cmath>

#include "display_text.hpp"

namespace skelmor::ctl {
namespace {

// Lower blocks by eighths of a line, and left blocks by eighths of a column.
constexpr std::string_view kLowerBlocks[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
constexpr std::string_view kLeftBlocks[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
constexpr int kMinPlotWidth = 10;

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

std::string trimRight(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string valueLabel(double value, std::string_view unit) {
  std::string text = ShortNumber(value, 4);
  if (!unit.empty()) text += " " + std::string(unit);
  return text;
}

// The time axis labels: start at the left edge, middle centred, end at the right edge.
std::string timeLabels(std::int64_t from, std::int64_t to, int plotWidth) {
  const std::int64_t span = to - from;
  const TimeStyle style = span < 3600     ? TimeStyle::ClockSeconds
                          : span <= 86400 ? TimeStyle::Clock
                                          : TimeStyle::DayClock;
  const std::string first = LocalTime(from, style), middle = LocalTime(from + span / 2, style),
                    last = LocalTime(to, style);
  std::string line(static_cast<std::size_t>(plotWidth), ' ');
  auto place = [&](const std::string& text, int at) {
    at = std::clamp(at, 0, std::max(0, plotWidth - static_cast<int>(text.size())));
    line.replace(static_cast<std::size_t>(at), text.size(), text);
  };
  place(first, 0);
  if (plotWidth >= 3 * static_cast<int>(middle.size()) + 4) {
    place(middle, plotWidth / 2 - static_cast<int>(middle.size()) / 2);
  }
  if (plotWidth >= static_cast<int>(first.size() + last.size()) + 2) {
    place(last, plotWidth - static_cast<int>(last.size()));
  }
  return line;
}

}  // namespace

std::string RenderTimeChart(const std::vector<TimeSample>& samples, const TimeChartFrame& frame) {
  const int height = std::max(frame.height, 1);
  const std::int64_t span = std::max<std::int64_t>(frame.to - frame.from, 1);
  std::vector<TimeSample> shown;  // the samples in the span with a value
  for (const auto& s : samples) {
    if (s.time >= frame.from && s.time <= frame.to && std::isfinite(s.value)) shown.push_back(s);
  }
  if (shown.empty()) return "(no data)\n";
  const auto [lowest, highest] = std::minmax_element(
      shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
  double lo = lowest->value, hi = highest->value;
  if (hi == lo && height > 1) {
    // A flat series (one point, or one value throughout) has no range of its own: the axis runs
    // from zero to twice the value (one either side of zero), so that its labels differ and the
    // bars stand at half height. A chart of one line keeps the value itself as its label.
    const double pad = lo != 0 ? std::fabs(lo) : 1.0;
    lo -= pad;
    hi += pad;
  }

  const std::string hiText = valueLabel(hi, frame.unit), loText = valueLabel(lo, frame.unit),
                    midText = valueLabel((lo + hi) / 2, frame.unit);
  const std::size_t labelWidth =
      std::max({DisplayWidth(hiText), DisplayWidth(loText), DisplayWidth(midText)});
  const int plotWidth = std::max(kMinPlotWidth, frame.width - static_cast<int>(labelWidth) - 2);

  // Mean per plot column.
  std::vector<double> sums(static_cast<std::size_t>(plotWidth), 0.0);
  std::vector<int> counts(static_cast<std::size_t>(plotWidth), 0);
  for (const auto& s : shown) {
    const auto column = static_cast<std::size_t>(
        std::min<std::int64_t>(plotWidth - 1, (s.time - frame.from) * plotWidth / span));
    sums[column] += s.value;
    ++counts[column];
  }
  const double range = hi > lo ? hi - lo : 1.0;
  std::vector<int> eighths(static_cast<std::size_t>(plotWidth), 0);
  for (std::size_t c = 0; c < eighths.size(); ++c) {
    if (counts[c] == 0) continue;
    const double mean = sums[c] / counts[c];
    const int full = height * 8;
    eighths[c] = std::clamp(static_cast<int>(std::lround((mean - lo) / range * full)), 1, full);
  }

  std::string text;
  const int middleRow = height >= 5 ? (height - 1) / 2 : -1;
  for (int row = 0; row < height; ++row) {
    std::string label;
    if (row == 0) {
      label = hiText;
    } else if (row == height - 1) {
      label = loText;
    } else if (row == middleRow) {
      label = midText;
    }
    std::string line = Pad(label, labelWidth, Align::Right) + (label.empty() ? " │" : " ┤");
    const int base = (height - 1 - row) * 8;
    for (int e : eighths) line += kLowerBlocks[std::clamp(e - base, 0, 8)];
    text += trimRight(std::move(line)) + "\n";
  }
  text += std::string(labelWidth, ' ') + " └" + repeat("─", plotWidth) + "\n";
  text += trimRight(std::string(labelWidth + 2, ' ') +
                    timeLabels(frame.from, frame.from + span, plotWidth)) +
          "\n";
  if (shown.size() == 1) {
    // A lone bar could pass for a drawing fault, and a column tells its time only roughly.
    text += "(one point: " + valueLabel(shown[0].value, frame.unit) + " at " +
            LocalTime(shown[0].time, TimeStyle::DateTime) + ")\n";
  }
  return text;
}

std::string RenderBarChart(const std::vector<Bar>& bars, int width, std::string_view unit) {
  if (bars.empty()) return {};
  std::size_t labelWidth = 0, valueWidth = 0;
  double top = 0;
  std::vector<std::string> valueTexts;
  for (const auto& bar : bars) {
    labelWidth = std::max(labelWidth, DisplayWidth(bar.label));
    valueTexts.push_back(valueLabel(bar.value, unit));
    valueWidth = std::max(valueWidth, DisplayWidth(valueTexts.back()));
    top = std::max(top, bar.value);
  }
  const int barWidth = std::max(
      kMinPlotWidth, width - static_cast<int>(labelWidth) - static_cast<int>(valueWidth) - 3);
  std::string text;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const double share = top > 0 ? std::max(bars[i].value, 0.0) / top : 0.0;
    const int eighths = static_cast<int>(std::lround(share * barWidth * 8));
    std::string bar = repeat("█", eighths / 8) + std::string(kLeftBlocks[eighths % 8]);
    text += trimRight(Pad(bars[i].label, labelWidth, Align::Left) + " │" +
                      Pad(bar, static_cast<std::size_t>(barWidth), Align::Left) + " " +
                      Pad(valueTexts[i], valueWidth, Align::Right)) +
            "\n";
  }
  return text;
}

}  // namespace skelmor::ctl
