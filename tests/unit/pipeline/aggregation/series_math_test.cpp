/*
 * Checks how meter readings are summed into an increase, and how zeros and far-off values are
 * filtered out of a series. The filter rests on a quartile search that returns an error for empty
 * input, which the filter turns into a warning and an empty result. Captured log lines are part of
 * the expected results.
 */
#include <gtest/gtest.h>

#include "pipeline/aggregation/aggregator.hpp"
#include "support/log_capture.hpp"

namespace skelmor::pipeline::aggregation {
namespace {

using skelmor::testing::LogCapture;

TEST(CalculateDifference, AddsIncreasesAndSkipsResets) {
  const struct {
    std::vector<double> readings;
    // Only rises between neighbouring readings add up: 3, 1, 2, 0, 4 gives 1 + 4 = 5, and each of
    // the two falls is a reset. Exact comparison works because these readings and sums have exact
    // binary forms.
    double increase;
    std::vector<std::string> resets;
  } kCases[] = {
      {{}, 0, {}},
      {{5}, 0, {}},
      {{100, 100.5, 101}, 1.0, {}},
      {{5000, 10, 12}, 2, {"<aggr> Meter ID=17 reset detected 5000.00->10.00"}},
      {{3, 1, 2, 0, 4},
       5,
       {"<aggr> Meter ID=17 reset detected 3.00->1.00",
        "<aggr> Meter ID=17 reset detected 2.00->0.00"}},
      {{7, 7, 7}, 0, {}},
  };
  DataPoint series{.Tags = {{"dev_id", "17"}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.readings));
    LogCapture logs(brix::log::Level::Info);
    EXPECT_EQ(calculateDifference(c.readings, series), c.increase);
    std::vector<std::string> expected;
    for (const auto& r : c.resets) expected.push_back("info " + r);
    EXPECT_EQ(logs.Lines(), expected);
  }
}

TEST(FilterSeries, DropsZerosAndExtremeOutliersOnly) {
  const struct {
    const char* name;
    std::vector<double> readings;
    // Kept readings stay in input order. The fences lie three IQRs beyond the quartiles: in the
    // mild case Q1 is 10 and Q3 is 11, so 13 is inside the upper fence of 14.
    std::vector<double> kept;
  } kCases[] = {
      {"steady", {100, 100.5, 101}, {100, 100.5, 101}},
      {"zeros", {0, 100, 0, 101}, {100, 101}},
      {"zeros only", {0, 0}, {}},
      {"one reading", {5}, {5}},
      {"extreme high outlier, every copy",
       {10, 500, 10, 10, 11, 11, 11, 500, 11, 10},
       {10, 10, 10, 11, 11, 11, 11, 10}},
      {"extreme low outlier",
       {1000, 1000, 1000, 1001, 1001, 1001, 2},
       {1000, 1000, 1000, 1001, 1001, 1001}},
      {"mild outlier stays",
       {10, 10, 10, 10, 11, 11, 11, 11, 13},
       {10, 10, 10, 10, 11, 11, 11, 11, 13}},
      // Halves [10 10] and [10 30]: Q3 is 20, so 30 lies within the fence of 50.
      {"odd count leaves the middle out of both halves",
       {30, 10, 10, 10, 10},
       {30, 10, 10, 10, 10}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filterSeries(c.readings), c.kept);
  }
}

TEST(FindOutliers, UsesTheQuartilesOfBothHalves) {
  // Halves [1 2 3 4] and [6 7 8 40]: Q1 2.5, Q3 7.5, IQR 5, fences -12.5 and 22.5.
  auto outliers = findOutliers(std::vector<double>{40, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(outliers.has_value());
  EXPECT_EQ(*outliers, std::vector<double>{40});

  // Empty input has no quartiles, so the result is an error and not an empty list.
  auto empty = findOutliers({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "no readings to search for outliers");

  LogCapture logs(brix::log::Level::Warning);
  EXPECT_TRUE(filterSeries({}).empty());
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{
                "warning <aggr> findOutliers err: no readings to search for outliers"});
}

}  // namespace
}  // namespace skelmor::pipeline::aggregation
