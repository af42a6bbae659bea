/*
 * These tests drive the aggregator by hand: readings go in through AddDataPoint, the clock is set,
 * and Tick appends the results to the caller's vector. Each series gathers readings under the
 * aggregation code it was created with, and a tick reduces them to at most one point. Difference
 * series keep a reading as the base for the next increase, while the other codes start afresh. The
 * last tests cover faults, which end the service when they arise in a tick but reach the caller
 * when they arise in AddDataPoint.
 */
#include "pipeline/aggregation/aggregator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "pipeline/aggregation/fault_guard.hpp"
#include "support/death_test_style.hpp"
#include "support/log_capture.hpp"

namespace skelmor::pipeline::aggregation {
namespace {

using namespace std::chrono_literals;
using skelmor::testing::LogCapture;
using storage::FieldValue;

// Noon UTC, the base from which most tests count their times.
const brix::TimePoint kT0 = std::chrono::sys_days{std::chrono::May / 1 / 2024} + 12h;

// "now" as the test sets it.
class ManualClock {
 public:
  void Set(brix::TimePoint t) { ticks_.store(t.time_since_epoch().count()); }
  brix::TimePoint Now() const { return brix::TimePoint(brix::TimePoint::duration(ticks_.load())); }

 private:
  // Held as a bare count in an atomic, so the clock may be set and read from different threads. It
  // starts at kT0, which lets a test add readings before setting it.
  std::atomic<brix::TimePoint::rep> ticks_{kT0.time_since_epoch().count()};
};

DataPoint reading(const std::string& series, std::uint8_t code, std::optional<FieldValue> value,
                  brix::TimePoint time, bool hourly = false) {
  storage::FieldMap fields{{"unit", "kWh"}};
  // The value is copied into the fields here, before the initializer below moves from it. Without
  // a value the "value" field is left out as well.
  if (value) fields["value"] = *value;
  return DataPoint{.MeasurementName = "electricity_meter_energy_sampled",
                   .SeriesID = series,
                   .Tags = {{"dev_id", "17"}},
                   .Fields = std::move(fields),
                   .AggregationFunc = code,
                   .Value = std::move(value),
                   .Time = time,
                   .Profile = {.HourlyAccumulatedValue = hourly}};
}

class AggregatorTest : public ::testing::Test {
 protected:
  // Each test runs the ticks itself, as the owner's timer would.
  std::unique_ptr<DataPointAggregator> make(std::chrono::nanoseconds republish = 300s) {
    // The aggregator calls back into this fixture for the time, so it must not outlive the
    // fixture.
    return std::make_unique<DataPointAggregator>(
        24h, republish, AggregatorOptions{.now = [this] { return clock_.Now(); }});
  }
  void add(const std::string& series, std::uint8_t code, std::vector<double> values,
           brix::TimePoint at, bool hourly = false) {
    for (double v : values) agg_->AddDataPoint(reading(series, code, v, at, hourly));
  }
  // One tick at `now`; returns what it published.
  std::vector<DataPoint> tickAt(brix::TimePoint now) {
    // The clock has to be set before the tick, because ordinary results are stamped with the
    // current time.
    clock_.Set(now);
    std::vector<DataPoint> out;
    EXPECT_TRUE(agg_->Tick(out));
    return out;
  }
  // A result carries its number both as Value and as a field, and the two must agree. The get
  // throws if the result is not a double.
  static double valueOf(const DataPoint& p) {
    EXPECT_EQ(p.Value, p.Fields.at("value"));
    return std::get<double>(*p.Value);
  }

  // Declared before the aggregator so that it is built first and destroyed last, as the aggregator
  // reads it.
  ManualClock clock_;
  std::unique_ptr<DataPointAggregator> agg_ = make();
};

// For 4, 1, 7 the mean is 12 / 3 = 4. The readings are out of order, so the minimum and maximum
// cannot pass by taking the first or last one. Codes 0 and 7 publish nothing.
TEST_F(AggregatorTest, AggregatesPassPerCode) {
  const struct {
    std::uint8_t code;
    std::vector<double> readings;
    std::optional<double> published;
  } kCases[] = {
      {kMean, {4, 1, 7}, 4},        {kLast, {4, 1, 7, 3, 9}, 9}, {kMin, {4, 1, 7}, 1},
      {kMax, {4, 1, 7}, 7},         {kSum, {4, 1, 7}, 12},       {0, {4, 1, 7}, std::nullopt},
      {7, {4, 1, 7}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.code));
    // A new aggregator is needed for each case, since series "s" would otherwise keep the code of
    // the first one.
    agg_ = make();
    add("s", c.code, c.readings, kT0);
    auto out = tickAt(kT0 + 60s);
    if (!c.published) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(valueOf(out[0]), *c.published);
    EXPECT_EQ(out[0].Time, kT0 + 60s);
    EXPECT_EQ(out[0].SeriesID, "s");
    EXPECT_TRUE(tickAt(kT0 + 120s).empty()) << "no readings since the last tick";
  }
}

TEST_F(AggregatorTest, SeriesKeepsItsFirstCodeAndTakesTheLatestTagsAndFields) {
  add("first-code-0", 0, {1}, kT0);
  // The series was created with code 0 and stays silent despite this later kLast reading, which is
  // why a single result is expected below.
  add("first-code-0", kLast, {2}, kT0);
  add("s", kMean, {10}, kT0);
  DataPoint later = reading("s", kLast, 20.0, kT0 + 1s);
  later.Tags = {{"dev_id", "18"}};
  later.MeasurementName = "other";
  agg_->AddDataPoint(later);
  auto out = tickAt(kT0 + 60s);
  ASSERT_EQ(out.size(), 1u);
  // Had the later reading's code been taken over, the result would be 20 instead of (10 + 20) / 2
  // = 15.
  EXPECT_EQ(valueOf(out[0]), 15) << "mean of the series' own code";
  EXPECT_EQ(out[0].Tags.at("dev_id"), "18");
  EXPECT_EQ(out[0].MeasurementName, "electricity_meter_energy_sampled");
  EXPECT_EQ(out[0].AggregationFunc, kMean);
}

TEST_F(AggregatorTest, UnchangedMeanWaitsForTheRepublishInterval) {
  const struct {
    std::chrono::seconds at;  // reading and tick, after kT0
    double value;
    bool published;
  } kSteps[] = {
      {0s, 10, true},     // the first result of a series is always published
      {100s, 10, false},  // unchanged
      {300s, 10, false},  // reported exactly 300 s after the publication: not longer
      {301s, 10, true},   // more than 300 s
      {601s, 10, false},  // counted from the new publication
      {602s, 11, true},   // changed
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.at.count());
    // The reading and the tick share one time, so every step supplies a fresh value. A missing
    // result then comes from the republish rule and not from a lack of readings.
    add("mean", kMean, {step.value}, kT0 + step.at);
    EXPECT_EQ(tickAt(kT0 + step.at).size(), step.published ? 1u : 0u);
  }

  agg_ = make(0s);
  add("mean", kMean, {10}, kT0);
  EXPECT_EQ(tickAt(kT0).size(), 1u);
  // Even a day later the unchanged mean stays unpublished, so zero switches republishing off
  // instead of making it constant.
  add("mean", kMean, {10}, kT0 + 24h);
  EXPECT_TRUE(tickAt(kT0 + 24h).empty()) << "a zero interval never republishes";
}

// The pass filters out zeros and then needs two readings to form an increase. A drop counts as a
// meter reset and adds nothing: 5000, 10, 12 gives 12 - 10 = 2. An increase above 50 is discarded.
// In each of these cases the last non-zero reading stays as the next base, even when nothing is
// published. The fraction 0.0078125 is 2^-7, which a double holds exactly, so the value just above
// the limit suffers no rounding.
TEST_F(AggregatorTest, DifferencePass) {
  const struct {
    const char* name;
    std::vector<double> readings;
    std::optional<double> published;
    std::vector<double> kept;  // readings left for the next increase
  } kCases[] = {
      {"increase", {100, 100.5, 101}, 1.0, {101}},
      {"meter reset", {5000, 10, 12}, 2, {12}},
      {"exactly the limit", {1000, 1050}, 50, {1050}},
      {"above the limit", {1000, 1050.0078125}, std::nullopt, {1050.0078125}},
      {"no increase", {7, 7}, std::nullopt, {7}},
      {"zeros are filtered", {0, 100, 0, 101}, 1, {101}},
      {"zeros only", {0, 0}, std::nullopt, {}},
      {"one reading", {100}, std::nullopt, {100}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    agg_ = make();
    add("diff", kDiff, c.readings, kT0);
    auto out = tickAt(kT0 + 60s);
    ASSERT_EQ(out.size(), c.published ? 1u : 0u);
    if (c.published) {
      EXPECT_EQ(valueOf(out[0]), *c.published);
      EXPECT_EQ(out[0].Time, kT0 + 60s);
    }
    // Checked after the tick, since what is left over decides the next increase.
    EXPECT_EQ(agg_->SeriesForTest("diff")->values, c.kept);
  }
}

// The shared capture leaves out an entry's data fields; this formatter keeps them.
class FieldsFormatter final : public brix::log::Formatter {
 public:
  std::string Format(const brix::log::Entry& e) const override {
    std::string line = std::string(brix::log::LevelName(e.level)) + " " + std::string(e.message);
    for (const auto& f : e.fields) line += " " + f.key + "=" + f.value;
    return line + "\n";
  }
};

TEST_F(AggregatorTest, DifferenceLogLines) {
  LogCapture logs(brix::log::Level::Trace);
  // Installed after the capture is set up, so that this formatter is the one in force when the
  // lines are written.
  brix::log::Logger::Instance().SetFormatter(std::make_unique<FieldsFormatter>());
  add("high", kDiff, {1000, 1050.0078125}, kT0);
  add("zeros", kDiff, {0, 0}, kT0);
  add("single", kDiff, {5}, kT0);
  EXPECT_TRUE(tickAt(kT0 + 60s).empty());
  // The logged number is the increase, 1050.0078125 - 1000, and not the reading itself.
  EXPECT_EQ(logs.Count("info <aggr> Value is too high=50.0078125 ignore dev_id=17 series_id=high"),
            1u);
  EXPECT_EQ(logs.Count("trace <aggr> Empty series after filtering ID=zeros "), 1u);
  EXPECT_EQ(logs.Count("trace <aggr> Not enough values for difference calculation (have 1, need 2) "
                       "series=single"),
            1u);
  EXPECT_EQ(logs.Count("trace <aggr> Filet out val=0"), 2u);
}

// An age of exactly two hours is still accepted. One second more empties the series, so even its
// last reading is lost as a base and the next increase needs two new readings.
TEST_F(AggregatorTest, DifferenceSeriesOlderThanTwoHoursIsEmptied) {
  LogCapture logs(brix::log::Level::Debug);
  add("exactly", kDiff, {100, 101}, kT0);
  add("old", kDiff, {100, 101}, kT0 - 1s);
  auto out = tickAt(kT0 + 2h);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].SeriesID, "exactly");
  EXPECT_TRUE(agg_->SeriesForTest("old")->values.empty());
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"debug <aggr> Previous value too old 2h0m1s series=old"});
}

// A local time of 2024-05-01 in the zone set by TZ.
brix::TimePoint localTime(int hour, int minute, int second) {
  // The tm fields count months from 0 and years from 1900, so 4 is May and 124 is 2024.
  std::tm tm{.tm_sec = second,
             .tm_min = minute,
             .tm_hour = hour,
             .tm_mday = 1,
             .tm_mon = 4,
             .tm_year = 124};
  // A negative value lets mktime work out from the zone's rules whether summer time applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST_F(AggregatorTest, HourlySeriesIsStampedWithTheStartOfThePreviousLocalHour) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the text that getenv returned.
  // After this the pointer is tested only for null.
  std::string savedTZ = saved ? saved : "";
  // POSIX zone strings count westward, so "IST-5:30" lies 5:30 ahead of UTC. Its hours start at
  // half past in UTC, which exposes any rounding done in UTC. The second zone is on summer time in
  // May.
  for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    agg_ = make();
    // Hourly totals are not filtered: the zero stays a reading.
    add("hourly", kDiff, {0}, localTime(13, 0, 4), true);
    // The increase is 5 - 0 = 5. The tick runs at 14:01, so the result is stamped 13:00:00 and not
    // with the tick's own time.
    add("hourly", kDiff, {5}, localTime(14, 0, 5), true);
    auto out = tickAt(localTime(14, 1, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(valueOf(out[0]), 5);
    EXPECT_EQ(out[0].Time, localTime(13, 0, 0));
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow, or unset
  // if there was none.
  if (saved) {
    ::setenv("TZ", savedTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(AggregatorTest, NonFloatReadingIsDroppedWithAWarning) {
  LogCapture logs(brix::log::Level::Warning);
  // An integer is not converted to a double. It is refused like a missing value or a string, and
  // none of the three creates the series.
  agg_->AddDataPoint(reading("s", kLast, FieldValue(std::int64_t{5}), kT0));
  agg_->AddDataPoint(reading("s", kLast, std::nullopt, kT0));
  agg_->AddDataPoint(reading("s", kLast, FieldValue(std::string("7")), kT0));
  EXPECT_TRUE(tickAt(kT0).empty());
  EXPECT_FALSE(agg_->SeriesForTest("s").has_value());
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"warning <aggr> Value is not float value = 5 (int64)",
                                      "warning <aggr> Value is not float value = <nil> (<nil>)",
                                      "warning <aggr> Value is not float value = 7 (string)"}));
  // The refusals leave nothing behind, so a proper reading under the same name starts the series
  // as usual.
  agg_->AddDataPoint(reading("s", kLast, 5.5, kT0));
  auto out = tickAt(kT0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(valueOf(out[0]), 5.5);
}

// brixlib's zero time (also the default of a point) takes the clock, so the difference pass
// sees a fresh reading instead of an age that overflows; the epoch is a time like any other.
TEST_F(AggregatorTest, ZeroTimeMeansTheMomentTheReadingIsTaken) {
  EXPECT_EQ(DataPoint{}.Time, brix::kZeroTime);
  // Five seconds past kT0, so a time taken from the clock can be told apart from the clock's
  // starting value.
  clock_.Set(kT0 + 5s);
  agg_->AddDataPoint(reading("zero", kDiff, 1.0, brix::kZeroTime));
  agg_->AddDataPoint(reading("zero", kDiff, 3.0, brix::kZeroTime));
  agg_->AddDataPoint(reading("epoch", kDiff, 1.0, brix::TimePoint{}));
  EXPECT_EQ(agg_->SeriesForTest("zero")->lastReportedAt, kT0 + 5s);
  EXPECT_EQ(agg_->SeriesForTest("epoch")->lastReportedAt, brix::TimePoint{});
  auto out = tickAt(kT0 + 10s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].SeriesID, "zero");
  // Both zero-time readings were taken as current, so the pass accepts them and finds 3 - 1 = 2.
  EXPECT_EQ(valueOf(out[0]), 2.0);
}

// The caller's reading is in its series when AddDataPoint returns, and a tick hands every result
// to its caller at once: nothing waits for a consumer, however many series publish.
TEST_F(AggregatorTest, ReadingsAreTakenInAtOnceAndATickReturnsEveryResult) {
  constexpr std::size_t kSeriesCount = 50;
  for (std::size_t i = 0; i < kSeriesCount; ++i) {
    agg_->AddDataPoint(reading(fmt::format("s{}", i), kLast, double(i), kT0));
    ASSERT_TRUE(agg_->SeriesForTest(fmt::format("s{}", i)).has_value());
  }
  agg_->AddDataPoint(reading("s0", kLast, std::nullopt, kT0));  // counted, then refused
  // The refused reading counts as accepted input, which makes 51 for 50 series.
  EXPECT_EQ(agg_->InputAccepted(), kSeriesCount + 1);
  EXPECT_EQ(agg_->InputOverflows(), 0u);

  std::vector<DataPoint> out{reading("earlier", kLast, 1.0, kT0)};
  ASSERT_TRUE(agg_->Tick(out));
  ASSERT_EQ(out.size(), kSeriesCount + 1) << "appended after what the caller had";
  EXPECT_EQ(out[0].SeriesID, "earlier");
  std::set<double> values;
  // Starts at 1 to skip the caller's own point. Each series published its own index, so 50
  // distinct values with 49 as the largest mean that no result was lost or repeated.
  for (std::size_t i = 1; i < out.size(); ++i) values.insert(valueOf(out[i]));
  EXPECT_EQ(values.size(), kSeriesCount);
  EXPECT_EQ(*values.rbegin(), double(kSeriesCount - 1));
}

// At namespace scope so that the captureless handler below can reach it. The value -1 means that
// no exit was requested.
std::atomic<int> exitStatus{-1};

class FaultGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exitStatus = -1;
    // Records the status instead of ending the process, so execution continues after a fault and
    // the tests can look at what followed.
    SetFaultExitForTest([](int status) { exitStatus = status; });
  }
  void TearDown() override { SetFaultExitForTest(nullptr); }
};

// The clock throws inside the pass. The same fault is logged twice, first under the pass's name
// and then under the tick's, each time followed by its call stack. Tick then returns false and
// adds no points.
TEST_F(FaultGuardTest, TickFaultIsLoggedByThePassAndTheTickThenEndsTheService) {
  LogCapture logs(brix::log::Level::Info);
  DataPointAggregator agg(
      24h, 300s, {.now = []() -> brix::TimePoint { throw std::runtime_error("clock broke"); }});
  std::vector<DataPoint> out;
  EXPECT_FALSE(agg.Tick(out));
  EXPECT_EQ(exitStatus, 2);
  EXPECT_TRUE(out.empty());
  auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "error panic in calculateAndPublishAggregates: clock broke");
  EXPECT_TRUE(lines[1].starts_with("info ")) << "call stack";
  EXPECT_EQ(lines[2], "error panic in NewDataPointAggregator: clock broke");
  EXPECT_TRUE(lines[3].starts_with("info "));
}

// AddDataPoint runs on its caller's task, so a fault there is the caller's (the process's
// message handler ends the service under its own guard); the series is left as it was.
TEST_F(FaultGuardTest, InputFaultReachesTheCaller) {
  DataPointAggregator agg(
      24h, 300s, {.now = []() -> brix::TimePoint { throw std::runtime_error("clock broke"); }});
  // The zero time is what makes AddDataPoint ask the clock, and so reach the fault. No series
  // exists afterwards, and the unchanged status shows that no guard stepped in.
  EXPECT_THROW(agg.AddDataPoint(reading("s", kLast, 1.0, brix::kZeroTime)), std::runtime_error);
  EXPECT_FALSE(agg.SeriesForTest("s").has_value());
  EXPECT_EQ(exitStatus, -1);
}

TEST(FaultGuardDeathTest, DefaultExitStatusIsTwo) {
  skelmor::testing::UseReexecutingDeathTests();
  // The statement runs in a child process, because the default handler really exits. If RunGuarded
  // returned, the exit with 0 would give the wrong status and fail the test. The message is
  // matched against the child's stderr.
  EXPECT_EXIT(
      {
        RunGuarded("panic in OnMessage: ", [] { throw std::runtime_error("boom"); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "panic in OnMessage: boom");
}

}  // namespace
}  // namespace skelmor::pipeline::aggregation
