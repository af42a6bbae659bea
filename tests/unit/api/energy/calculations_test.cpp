/*
 * Feeds hand-made query results to the energy calculations and compares peaks, sums, missing
 * boundaries and report texts with worked values. Small builders turn RFC 3339 times and number
 * texts into rows of the shape the storage returns, and the results are turned back into texts for
 * comparison. Where a calculation skips or refuses a row, a log capture created in the test checks
 * the exact warning with the row's position. The last test writes the report structs as JSON.
 */
#include "api/energy/calculations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/energy/energy_reports.hpp"
#include "brixlib/time_text.hpp"
#include "support/log_capture.hpp"

namespace skelmor::api {
namespace {

using storage::QueryResult;
using storage::QuerySeries;
using storage::QueryValue;
using storage::RawJson;
using Row = std::vector<QueryValue>;

// A text that can't be parsed marks the test as failed but doesn't stop it: the epoch is returned,
// since a function with a return value can't use ASSERT.
brix::TimePoint At(std::string_view rfc3339) {
  auto t = brix::ParseTimeText(rfc3339, brix::kRFC3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(brix::TimePoint{});
}

// A row [start, sum] as the energy query returns it: whole seconds and a raw number.
Row R(std::string_view start, std::string sum) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(At(start).time_since_epoch());
  return Row{RawJson{std::to_string(seconds.count())}, RawJson{std::move(sum)}};
}

// Wraps the rows in a single series of a single result, which is why the warnings expected below
// say result=0 series=0 and differ only in the row.
QueryResults OneSeries(std::vector<Row> rows) {
  QuerySeries series;
  series.Name = "electricity_meter_energy_sampled";
  series.Columns = {"time", "value"};
  series.Values = std::move(rows);
  QueryResult result;
  result.Series.push_back(std::move(series));
  return {result};
}

// Comparing texts lets a failed test print readable instants. The order is kept, so the order of
// the list is checked as well.
std::vector<std::string> Texts(const std::vector<brix::TimePoint>& times) {
  std::vector<std::string> out;
  for (auto t : times) out.push_back(InstantText(t));
  return out;
}

std::map<std::string, double> Texts(const std::map<brix::TimePoint, double>& peaks) {
  std::map<std::string, double> out;
  for (const auto& [t, v] : peaks) out.emplace(InstantText(t), v);
  return out;
}

// Three days of hourly sums: the first day has two intervals with its highest sum.
QueryResults ThreeDays() {
  // The sums add up to 14 (2 + 3.5 + 3.5 + 1 + 4), and the daily peaks are 3.5, 1 and 4.
  return OneSeries({R("2024-05-01T10:00:00Z", "2.0"), R("2024-05-01T11:00:00Z", "3.5"),
                    R("2024-05-01T12:00:00Z", "3.5"), R("2024-05-02T09:00:00Z", "1.0"),
                    R("2024-05-03T18:00:00Z", "4.0")});
}

// The work has two stages: each UTC day yields its highest interval, the earlier one if two are
// equal, and then the count highest of these days are kept. With count 2 the three days yield 3.5,
// 1 and 4, and the day with 1 is dropped. The result is keyed by the start of the interval, not by
// the height of the peak.
TEST(DailyEnergyPeaksTest, PicksTheFirstHighestIntervalPerUtcDayAndTheHighestDays) {
  const struct {
    const char* name;
    QueryResults results;
    std::int64_t count;
    std::map<std::string, double> want;
  } kCases[] = {
      {"two of three days, first of equal intervals",
       ThreeDays(),
       2,
       {{"2024-05-01T11:00:00Z", 3.5}, {"2024-05-03T18:00:00Z", 4.0}}},
      {"count larger than the days",
       ThreeDays(),
       10,
       {{"2024-05-01T11:00:00Z", 3.5},
        {"2024-05-02T09:00:00Z", 1.0},
        {"2024-05-03T18:00:00Z", 4.0}}},
      {"the UTC day boundary separates 23:00 from 00:00",
       OneSeries({R("2024-05-01T23:00:00Z", "5"), R("2024-05-02T00:00:00Z", "6"),
                  R("2024-05-02T01:00:00Z", "1")}),
       5,
       {{"2024-05-01T23:00:00Z", 5}, {"2024-05-02T00:00:00Z", 6}}},
      {"a meter reset gives a negative interval that never wins",
       OneSeries({R("2024-05-01T00:00:00Z", "1.5"), R("2024-05-01T01:00:00Z", "-12000.25"),
                  R("2024-05-01T02:00:00Z", "1.25")}),
       1,
       {{"2024-05-01T00:00:00Z", 1.5}}},
      {"a day with only a negative sum still has a peak",
       OneSeries({R("2024-05-01T00:00:00Z", "-3")}),
       1,
       {{"2024-05-01T00:00:00Z", -3}}},
      {"rows from several series and results share the days",
       [] {
         // Three rows of one day are spread over two series of the first result and a second
         // result. They compete with each other, so 2 at 06:00 beats 1 and 1.5 and is the day's
         // only peak, although count would allow three.
         auto results = OneSeries({R("2024-05-01T05:00:00Z", "1")});
         auto more = OneSeries({R("2024-05-01T06:00:00Z", "2")});
         results[0].Series.push_back(more[0].Series[0]);
         results.push_back(OneSeries({R("2024-05-01T07:00:00Z", "1.5")})[0]);
         return results;
       }(),
       3,
       {{"2024-05-01T06:00:00Z", 2}}},
      {"rows too short are skipped",
       OneSeries({Row{RawJson{"1714557600"}}, Row{}, R("2024-05-01T10:00:00Z", "7")}),
       1,
       {{"2024-05-01T10:00:00Z", 7}}},
      {"no rows", OneSeries({}), 3, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto peaks = dailyEnergyPeaks(c.results, c.count);
    ASSERT_TRUE(peaks.has_value());
    EXPECT_EQ(Texts(*peaks), c.want);
  }
}

// Which of the two equal days survives is left open: the test asks for one entry of height 4 and
// doesn't look at its date.
TEST(DailyEnergyPeaksTest, EqualDailyPeaksAtTheCutKeepOneOfThem) {
  auto peaks =
      dailyEnergyPeaks(OneSeries({R("2024-05-01T10:00:00Z", "4"), R("2024-05-02T10:00:00Z", "4"),
                                  R("2024-05-03T10:00:00Z", "1")}),
                       1);
  ASSERT_TRUE(peaks.has_value());
  ASSERT_EQ(peaks->size(), 1u);
  EXPECT_EQ(peaks->begin()->second, 4);
}

// One bad row voids the whole calculation instead of being left out. RawJson marks a number as the
// storage sent it, so the same digits in a std::string are refused as text.
TEST(DailyEnergyPeaksTest, UnreadableStartOrSumGivesNoPeaksAndAWarning) {
  const struct {
    const char* name;
    Row row;
    const char* warning;
  } kCases[] = {
      {"start is a text", Row{std::string("1714557600"), RawJson{"1"}},
       "warning Invalid time (result=0 series=0 row=1): type=string 1714557600"},
      {"start has a fraction", Row{RawJson{"1714557600.5"}, RawJson{"1"}},
       "warning Can't convert time (result=0 series=0 row=1): parsing \"1714557600.5\": invalid "
       "syntax"},
      {"start beyond the clock", Row{RawJson{"99999999999999"}, RawJson{"1"}},
       "warning Can't convert time (result=0 series=0 row=1): parsing \"99999999999999\": value "
       "out of range"},
      {"sum is null", Row{RawJson{"1714557600"}, nullptr},
       "warning Invalid value (result=0 series=0 row=1): type=null <nil>"},
      {"sum is a list", Row{RawJson{"1714557600"}, RawJson{"[1,2]"}},
       "warning Invalid value (result=0 series=0 row=1): type=json [1,2]"},
      {"sum beyond a float", Row{RawJson{"1714557600"}, RawJson{"1e400"}},
       "warning Can't convert value (result=0 series=0 row=1): parsing \"1e400\": value out of "
       "range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    skelmor::testing::LogCapture logs;
    // A good row comes first, so the bad one has index 1 and the warning must name the right row.
    // The count of 1 plays no part in the failure.
    auto peaks = dailyEnergyPeaks(OneSeries({R("2024-05-01T10:00:00Z", "1"), c.row}), 1);
    EXPECT_FALSE(peaks.has_value());
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.warning});
  }
}

// Here, unlike with the peaks, an unreadable row costs only its own value and a warning. The mixed
// rows give 1.5 - 0.5 + 2 = 3: the row without a sum and the one with a text are passed over, and
// the negative sum is added like the others.
TEST(SumEnergyImportTest, AddsEveryReadableSumAndSkipsTheRest) {
  skelmor::testing::LogCapture logs;
  EXPECT_EQ(sumEnergyImport(ThreeDays()), 14);
  EXPECT_EQ(sumEnergyImport(OneSeries({})), 0);
  auto mixed = OneSeries({R("2024-05-01T10:00:00Z", "1.5"), Row{RawJson{"1714557600"}},
                          Row{RawJson{"1714557600"}, std::string("2")},
                          R("2024-05-01T11:00:00Z", "-0.5"), R("2024-05-01T12:00:00Z", "2")});
  EXPECT_EQ(sumEnergyImport(mixed), 3);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "warning Invalid row length (result=0 series=0 row=1): [1714557600]",
                              "warning Invalid value (result=0 series=0 row=2): type=string 2"}));
}

// The boundaries are whole hours or UTC midnights, from the first one not before "from" to the
// last one not after "to". A boundary is listed when no row lies within the window on either side
// of it. For the daily case, "from" is 22:00 UTC on 30 April, so the first boundary is midnight of
// 1 May; the row at 22:00 is two hours away and doesn't cover it.
TEST(MissingEnergyMeasurementsTest, ListsBoundariesWithoutAMeasurementNearThem) {
  // Hours 0, 1, 3 and 5 have a row, so with a narrow window 2 and 4 are the gaps.
  const auto kFiveHours =
      OneSeries({R("2024-05-01T00:00:00Z", "1"), R("2024-05-01T01:00:00Z", "1"),
                 R("2024-05-01T03:00:00Z", "1"), R("2024-05-01T05:00:00Z", "1")});
  using std::chrono::minutes;
  const struct {
    const char* name;
    const char* from;
    const char* to;
    QueryResults results;
    // Reach on each side of a boundary, ends included. With 15 minutes, a row at 00:45:00 covers
    // 01:00, but one at 01:44:59 is a second too early for 02:00 and one at 04:15:01 a second too
    // late for 04:00.
    Duration window;
    // "1h", "1d", or empty, which counts as hourly.
    const char* interval;
    // Empty both when each boundary is covered and when the range contains no boundary; neither is
    // an error.
    std::vector<std::string> want;
  } kCases[] = {
      {"hourly gaps",
       "2024-05-01T00:00:00Z",
       "2024-05-01T05:00:00Z",
       kFiveHours,
       minutes(15),
       "1h",
       {"2024-05-01T02:00:00Z", "2024-05-01T04:00:00Z"}},
      {"empty interval is hourly",
       "2024-05-01T00:00:00Z",
       "2024-05-01T05:00:00Z",
       kFiveHours,
       minutes(15),
       "",
       {"2024-05-01T02:00:00Z", "2024-05-01T04:00:00Z"}},
      {"a wide window covers the gaps",
       "2024-05-01T00:00:00Z",
       "2024-05-01T05:00:00Z",
       kFiveHours,
       minutes(60),
       "1h",
       {}},
      {"from inside an hour starts at the next, to inside an hour ends at its start",
       "2024-05-01T00:30:00Z",
       "2024-05-01T05:30:00Z",
       OneSeries({R("2024-05-01T03:00:00Z", "1"), R("2024-05-01T05:29:00Z", "1")}),
       minutes(15),
       "1h",
       {"2024-05-01T01:00:00Z", "2024-05-01T02:00:00Z", "2024-05-01T04:00:00Z",
        "2024-05-01T05:00:00Z"}},
      {"both ends of the window count",
       "2024-05-01T01:00:00Z",
       "2024-05-01T04:00:00Z",
       OneSeries({R("2024-05-01T00:45:00Z", "1"), R("2024-05-01T01:44:59Z", "1"),
                  R("2024-05-01T03:15:00Z", "1"), R("2024-05-01T04:15:01Z", "1")}),
       minutes(15),
       "1h",
       {"2024-05-01T02:00:00Z", "2024-05-01T04:00:00Z"}},
      {"rows out of order, timestamp-only rows and other series count",
       "2024-05-01T00:00:00Z",
       "2024-05-01T02:00:00Z",
       [] {
         // 1714521600 is midnight of 1 May. That row has no sum and still covers its boundary,
         // because only the start of a row is read here. The row for 01:00 comes from a second
         // result and lies 5 minutes off, within the window.
         auto results = OneSeries({R("2024-05-01T02:00:00Z", "1"), Row{RawJson{"1714521600"}}});
         results.push_back(OneSeries({R("2024-05-01T01:05:00Z", "1")})[0]);
         return results;
       }(),
       minutes(15),
       "1h",
       {}},
      {"daily boundaries are UTC midnights after a local midnight",
       "2024-05-01T00:00:00+02:00",
       "2024-05-04T12:00:00Z",
       OneSeries({R("2024-04-30T22:00:00Z", "1"), R("2024-05-02T00:10:00Z", "1"),
                  R("2024-05-04T00:00:00Z", "1")}),
       minutes(15),
       "1d",
       {"2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z"}},
      {"from equal to to on a boundary examines that boundary",
       "2024-05-01T02:00:00Z",
       "2024-05-01T02:00:00Z",
       kFiveHours,
       minutes(15),
       "1h",
       {"2024-05-01T02:00:00Z"}},
      {"from equal to to inside an hour examines nothing",
       "2024-05-01T02:10:00Z",
       "2024-05-01T02:10:00Z",
       kFiveHours,
       minutes(15),
       "1h",
       {}},
      {"a window below a second",
       "2024-05-01T00:00:00Z",
       "2024-05-01T01:00:00Z",
       OneSeries({R("2024-05-01T00:00:01Z", "1"), R("2024-05-01T01:00:00Z", "1")}),
       std::chrono::milliseconds(500),
       "1h",
       {"2024-05-01T00:00:00Z"}},
      {"a huge window does not wrap around",
       "2024-05-01T00:00:00Z",
       "2024-05-01T02:00:00Z",
       kFiveHours,
       Duration::max(),
       "1h",
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto missing = missingEnergyMeasurements(At(c.from), At(c.to), c.results, c.window, c.interval);
    // The message is built only when the assertion fails, so error() is not touched on a result
    // that holds a value.
    ASSERT_TRUE(missing.has_value()) << missing.error().Text();
    EXPECT_EQ(Texts(*missing), c.want);
  }
}

// The check for rows comes before the check of the interval, so an empty result with "15m" is
// reported as all_missing. A malformed row gives the caller just "internal_error", while the
// position and the reason go to the log.
TEST(MissingEnergyMeasurementsTest, Failures) {
  const struct {
    const char* name;
    QueryResults results;
    const char* interval;
    const char* error;
    const char* warning;  // nullptr: no log line
  } kCases[] = {
      {"no rows at all", OneSeries({}), "1h", "all_missing", nullptr},
      {"no results", QueryResults{}, "1d", "all_missing", nullptr},
      {"no rows outranks a wrong interval", OneSeries({}), "15m", "all_missing", nullptr},
      {"interval other than 1h and 1d", OneSeries({R("2024-05-01T00:00:00Z", "1")}), "15m",
       "unsupported interval=15m", nullptr},
      {"interval letter case matters", OneSeries({R("2024-05-01T00:00:00Z", "1")}), "1H",
       "unsupported interval=1H", nullptr},
      {"row without elements", OneSeries({R("2024-05-01T00:00:00Z", "1"), Row{}}), "1h",
       "internal_error", "warning row too short (r=0 s=0 v=1)"},
      {"start is a text", OneSeries({Row{std::string("x")}}), "1h", "internal_error",
       "warning Invalid time (r=0 s=0 v=0): type=string x"},
      {"start is a fraction", OneSeries({Row{RawJson{"1.5"}, RawJson{"1"}}}), "1h",
       "internal_error",
       "warning Can't convert time (r=0 s=0 v=0): parsing \"1.5\": invalid syntax"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the lines compared below come from this call alone.
    skelmor::testing::LogCapture logs;
    auto missing = missingEnergyMeasurements(At("2024-05-01T00:00:00Z"), At("2024-05-02T00:00:00Z"),
                                             c.results, std::chrono::minutes(15), c.interval);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), c.error);
    std::vector<std::string> want;
    if (c.warning) want.push_back(c.warning);
    // With no warning expected the list is empty, so this also proves that nothing was logged.
    EXPECT_EQ(logs.Lines(), want);
  }
}

// The peaks are assigned latest first and are written in order of time. Numbers take their
// shortest form: 4.0 becomes 4, 1e21 switches to an exponent and 0.000001 does not.
TEST(EnergyReportsTest, WritesKeysInOrderWithShortestNumbersAndInstantTexts) {
  EnergyPeaksReport peaks;
  peaks.EnergyImport = 14;
  peaks.Peaks = {{At("2024-05-03T18:00:00Z"), 4.0}, {At("2024-05-01T11:00:00Z"), 3.5}};
  // The mean of the three daily peaks of ThreeDays: (3.5 + 1 + 4) / 3.
  peaks.Average = 8.5 / 3;
  EXPECT_EQ(ToJson(peaks),
            R"({"energy_import":14,"peaks":{"2024-05-01T11:00:00Z":3.5,"2024-05-03T18:00:00Z":4},)"
            R"("average":2.8333333333333335})");
  // The missing_data key is written only if the list has entries, so it was absent from the text
  // above. The quarter second must survive in the instant's text.
  peaks.MissingData = {At("2024-05-01T02:00:00Z"), At("2024-05-01T04:00:00.25Z")};
  peaks.EnergyImport = 1e21;
  peaks.Average = 0.000001;
  EXPECT_EQ(
      ToJson(peaks),
      R"({"energy_import":1e+21,"peaks":{"2024-05-01T11:00:00Z":3.5,"2024-05-03T18:00:00Z":4},)"
      R"("average":0.000001,"missing_data":["2024-05-01T02:00:00Z","2024-05-01T04:00:00.25Z"]})");
  // An untouched report still has its three other keys, with zeros and an empty peaks object, so a
  // reader finds them in each report.
  EXPECT_EQ(ToJson(EnergyPeaksReport{}), R"({"energy_import":0,"peaks":{},"average":0})");

  // An empty list drops missing_data here too, while the window stays, written as a duration text
  // with its lower units: one hour is "1h0m0s".
  EXPECT_EQ(ToJson(MissingMeasurementsReport{{}, std::chrono::hours(1)}),
            R"({"missing_data_window":"1h0m0s"})");
  EXPECT_EQ(
      ToJson(MissingMeasurementsReport{{At("2024-05-01T02:00:00Z")}, std::chrono::minutes(15)}),
      R"({"missing_data":["2024-05-01T02:00:00Z"],"missing_data_window":"15m0s"})");
}

}  // namespace
}  // namespace skelmor::api
