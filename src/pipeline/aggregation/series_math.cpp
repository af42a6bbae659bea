// The arithmetic of the difference pass: increases of a growing counter and the outlier filter.
#include <algorithm>

#include "brixlib/log.hpp"
#include "brixlib/value_text.hpp"
#include "pipeline/aggregation/aggregator.hpp"

namespace skelmor::pipeline::aggregation {
namespace {

// The median of a sorted, non-empty run.
double median(std::span<const double> sorted) {
  // An even count averages the two middle values: 1, 2, 3, 4 gives 2.5.
  std::size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

}  // namespace

// Readings of 10, 12, 3, 5 give 2 + 2 = 4: the drop from 12 to 3 adds nothing, and counting goes
// on from 3.
double calculateDifference(std::span<const double> readings, const DataPoint& series) {
  double increase = 0;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    double a = readings[i - 1];
    double b = readings[i];
    if (b >= a) {
      increase += b - a;
      continue;
    }
    if (brix::log::Enabled(brix::log::Level::Info)) {
      auto devID = series.Tags.find("dev_id");
      brix::log::Info(
          "<aggr> Meter ID={} reset detected {:.2f}->{:.2f}",
          devID == series.Tags.end() ? std::string_view() : std::string_view(devID->second), a, b);
    }
  }
  return increase;
}

brix::Result<std::vector<double>> findOutliers(std::span<const double> readings) {
  if (readings.empty()) return brix::Fail("no readings to search for outliers");
  std::vector<double> sorted(readings.begin(), readings.end());
  std::sort(sorted.begin(), sorted.end());
  // The halves leave out the middle reading of an odd count.
  const std::size_t half = sorted.size() / 2;
  // A single reading would leave both halves empty, and median needs at least one element.
  if (half == 0) return std::vector<double>{};
  const double q1 = median(std::span(sorted).first(half));
  const double q3 = median(std::span(sorted).last(half));
  const double iqr = q3 - q1;
  // For 10, 11, 12, 13, 14, 100 the quartiles are 11 and 14, so the range is 3, the bounds are 2
  // and 23, and only 100 is an outlier.
  const double low = q1 - 3 * iqr;
  const double high = q3 + 3 * iqr;
  std::vector<double> outliers;
  for (double r : sorted) {
    // A reading on a bound stays. When the quartiles are equal, both bounds fall on that value and
    // every other reading is an outlier.
    if (r < low || r > high) outliers.push_back(r);
  }
  return outliers;
}

std::vector<double> filterSeries(std::span<const double> readings) {
  auto outliers = findOutliers(readings);
  if (!outliers) {
    brix::log::Warn("<aggr> findOutliers err: {}", outliers.error());
    return {readings.begin(), readings.end()};
  }
  std::vector<double> kept;
  kept.reserve(readings.size());
  for (double r : readings) {
    // Zeros are removed only here, so they still took part in the quartiles. Outliers are copies
    // of the readings, which is why exact comparison finds them, repeats included.
    if (r == 0 || std::find(outliers->begin(), outliers->end(), r) != outliers->end()) {
      brix::log::Trace("<aggr> Filet out val={}", brix::FloatText(r));
      continue;
    }
    kept.push_back(r);
  }
  return kept;
}

}  // namespace skelmor::pipeline::aggregation
