// Data-point and energy queries of the InfluxDB 1.x storage against a real influxd.
#include <gtest/gtest.h>

#include "brixlib/time_text.hpp"
#include "storage/influxdb_v1/statements.hpp"
#include "storage/mapping.hpp"
#include "storage_fixture.hpp"

namespace skelmor::storage::testing {
namespace {

// Writes a few known points to a live influxd and compares the JSON of the query answers with
// exact expected texts. A test first calls Open() to create the database in the layout of a
// profile, since `storage` is null until then, and then Write() to place readings at minute
// offsets from `base`. Text() turns the same offsets into range bounds and At() into the
// timestamps expected back, so no absolute time is written into a test. SeriesJson() and
// ResponseJson() assemble the expected answers for the power measurement.
[[maybe_unused]] auto* const kInfluxdb = ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

using namespace std::chrono_literals;

class QueryTest : public ::testing::Test {
 protected:
  // `storage` is still null if a test ended before Open() created it, so there may be nothing to
  // drop.
  void TearDown() override {
    if (storage) (void)storage->DropDB(db);
  }

  // Called by the tests rather than from SetUp because the layout differs between them, and one
  // test opens both in turn. Only "optimized" gets the tiered policies and continuous queries; any
  // other profile gets the simple layout.
  void Open(std::string_view profile) {
    storage = NewStorage(db, profile);
    ASSERT_TRUE(storage->InitDB(db).has_value());
    if (profile == "optimized") {
      ASSERT_TRUE(storage->InitDefaultBuckets().has_value());
    } else {
      storage->InitSimpleBuckets();
    }
  }

  // One point to write: the first four members become the tags dev_id, location_id, dev_type and
  // dir, and `after` is its distance from `base`.
  struct Reading {
    std::string dev, loc, type, dir;
    std::chrono::minutes after;
    double value;
  };
  // Sends all readings as one batch to one policy, with `value` stored under the given field name.
  // The caller picks both, so a test can imitate what a continuous query would have written.
  void Write(std::string_view policy, const std::string& measurement, const std::string& field,
             const std::vector<Reading>& readings) {
    PointBatch batch{.Database = db, .RetentionPolicy = std::string(policy)};
    for (const Reading& r : readings) {
      batch.Points.push_back(MakePoint(
          measurement, {{"dev_id", r.dev}, {"location_id", r.loc}, {"dev_type", r.type}, {"dir", r.dir}},
          {{field, r.value}}, base + r.after));
    }
    auto written = storage->WriteDataPoints(batch);
    ASSERT_TRUE(written.has_value()) << written.error().Text();
  }

  // Unix seconds of `base` plus `after`.
  std::int64_t At(std::chrono::minutes after) const {
    // Answers carry time as Unix seconds. The cast loses nothing, because `base` lies on a full
    // hour and offsets are whole minutes.
    return std::chrono::duration_cast<std::chrono::seconds>((base + after).time_since_epoch()).count();
  }
  std::string Text(std::chrono::minutes after) const {
    return brix::FormatRFC3339(base + after, brix::Zone::Utc, brix::Fraction::None);
  }

  const std::string db = TestDbName();
  // 01:00 UTC three days ago: every test point falls in one day and in whole hours from here.
  const brix::TimePoint base =
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() - 72h) + 1h;
  std::unique_ptr<InfluxV1Storage> storage;
};

// `tags` is either empty or a complete "tags" member with its trailing comma, as it is pasted in
// front of "columns". Doubled braces are fmt's escape for literal ones.
std::string SeriesJson(std::string_view tags, std::string_view values) {
  return fmt::format(R"({{"name":"electricity_meter_power",{}"columns":["time","value"],"values":{}}})", tags, values);
}

std::string ResponseJson(const std::vector<std::string>& series) {
  return fmt::format(R"({{"Results":[{{"statement_id":0,"Series":[{}],"Messages":[]}}]}})", fmt::join(series, ","));
}

TEST_F(QueryTest, DataPointsHonourFiltersGroupingAndQuotes) {
  Open("raw");
  Write("gen_raw", "electricity_meter_power", "value",
        {{"1", "2", "meter.main_elec", "it's", 10min, 10},
         {"1", "2", "meter.main_elec", "it's", 20min, 20},
         {"1", "2", "meter.main_elec", "it's", 70min, 30},
         {"2", "3", "meter.main_elec", "import", 10min, 100},
         {"3", "2", "chargepoint", "its", 10min, 1000}});
  // Both bounds are inclusive, so hourly grouping over 0 to 120 minutes yields three buckets, the
  // last one starting at 120 and empty.
  const std::string from = Text(0min), to = Text(120min);
  // With hourly grouping and no function named, the mean is used: device 1 has 10 and 20 in the
  // first hour, giving 15, then 30, then null for the empty bucket. With fill "none" such buckets
  // vanish, which leaves the charge point's single 1000. Device 3 has the direction its, so the
  // filter on it's must return device 1 alone. The last filter, if pasted in unescaped, would
  // match every reading, but as a plain value it matches none.
  const struct {
    const char* name;
    std::string_view groupByTime, fill, dataFunction, groupByTag;
    DataPointsFilter filters;
    std::string want;
  } kCases[] = {
      {"one device, raw values", "", "", "", "", {.Devices = {"1"}},
       ResponseJson({SeriesJson("", fmt::format("[[{},10],[{},20],[{},30]]", At(10min), At(20min), At(70min)))})},
      {"hourly means per device of one location", "1h", "", "", "dev_id", {.Locations = {"2"}},
       ResponseJson({SeriesJson(R"("tags":{"dev_id":"1"},)",
                                fmt::format("[[{},15],[{},30],[{},null]]", At(0min), At(60min), At(120min))),
                     SeriesJson(R"("tags":{"dev_id":"3"},)",
                                fmt::format("[[{},1000],[{},null],[{},null]]", At(0min), At(60min), At(120min)))})},
      {"a tag value with a single quote matches only itself", "", "", "", "", {.Tags = {{"dir", "it's"}}},
       ResponseJson({SeriesJson("", fmt::format("[[{},10],[{},20],[{},30]]", At(10min), At(20min), At(70min)))})},
      {"device type, maximum, empty buckets left out", "1h", "none", "max", "", {.DevTypes = {"chargepoint"}},
       ResponseJson({SeriesJson("", fmt::format("[[{},1000]]", At(0min)))})},
      {"a quote cannot widen the condition", "", "", "", "", {.DevTypes = {"x' OR dev_type != '"}},
       R"({"Results":[{"statement_id":0,"Series":[],"Messages":[]}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto response = storage->GetDataPoints({.measurementName = "electricity_meter_power",
                                            .fromTime = from,
                                            .toTime = to,
                                            .groupByTime = c.groupByTime,
                                            .fillType = c.fill,
                                            .dataFunction = c.dataFunction,
                                            .groupByTag = c.groupByTag,
                                            .filters = c.filters});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    // Compares the full text, so the order of series, columns and members counts too.
    EXPECT_EQ(response->ToJson(), c.want);
  }
}

TEST_F(QueryTest, TieredLayoutIsReadFromTheTierAndFieldOfTheSpan) {
  Open("optimized");
  // What the continuous queries leave in gen_month: the hourly mean of means of means.
  Write("gen_month", "electricity_meter_power", "mean_mean_mean_value", {{"1", "2", "meter", "import", 0min, 42.5}});
  // A decoy: if the query read gen_raw or the plain field, this 1 would show up instead of 42.5.
  // The other field name gains one mean_ for each step from raw over day and week to month.
  Write("gen_raw", "electricity_meter_power", "value", {{"1", "2", "meter", "import", 0min, 1}});

  // A span of 30 days selects gen_month, and `base`, three days back, lies well inside it.
  auto response =
      storage->GetDataPoints({.measurementName = "electricity_meter_power", .relativeTime = "30d"});
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->ToJson(), ResponseJson({SeriesJson("", fmt::format("[[{},42.5]]", At(0min)))}));
}

TEST_F(QueryTest, StatementRejectedByTheServerIsAnErrorWithItsText) {
  Open("raw");
  Write("gen_raw", "electricity_meter_power", "value", {{"1", "2", "meter", "import", 0min, 1}});
  // InfluxQL's top() also needs a number of points, which this request doesn't supply. The
  // statement is built all the same, and the server is the one to refuse it.
  auto response = storage->GetDataPoints(
      {.measurementName = "electricity_meter_power", .relativeTime = "7d", .dataFunction = "top"});
  ASSERT_FALSE(response.has_value());

  // Builds the statement for the same request and runs it directly, to get the server's own
  // wording. The test thus compares two live answers and needs no fixed message.
  auto statement = BuildDataPointsStatement(
      {.measurementName = "electricity_meter_power", .relativeTime = "7d", .dataFunction = "top"},
      "raw");
  ASSERT_TRUE(statement.has_value());
  auto raw = storage->RunQuery(*statement);
  ASSERT_TRUE(raw.Err.has_value());
  EXPECT_EQ(response.error().Text(), raw.Err->Text());
  EXPECT_FALSE(response.error().Text().empty());
}

TEST_F(QueryTest, EnergyIsSummedFromThisDatabaseAndTheWrittenPolicy) {
  // Both rounds use the same database name, so each ends by dropping it; otherwise the second
  // would meet the policies of the first.
  for (std::string_view profile : {"raw", "optimized"}) {
    SCOPED_TRACE(profile);
    Open(profile);
    // Wherever the sampled energy is written under this profile, in this (not a fixed) database.
    Write(ResolveWriteRetentionPolicyName(kEnergySampled, profile), std::string(kEnergySampled), "value",
          {{"1", "2", "meter.main_elec", "import", 10min, 1.5},
           {"1", "2", "meter.main_elec", "import", 20min, 2.5},
           {"1", "2", "meter.main_elec", "import", 130min, 4},
           {"2", "2", "none", "import", 10min, 7},
           {"3", "2", ".", "import", 10min, 8}});
    // SeriesJson() has the power measurement's name built in, so the energy answers need their own
    // opening text.
    const std::string energySeries = R"({"name":"electricity_meter_energy_sampled",)";

    // Hours 1 and 3 of the range have no readings: their null sums are gone.
    const std::string from = Text(0min), to = Text(180min);
    // The first hour sums 1.5 and 2.5 to 4, and the reading at 130 minutes gives 4 in the bucket
    // starting at 120. Devices 2 and 3, with the types none and a single dot, don't appear as
    // groups of their own.
    auto byType = storage->GetEnergyDataPoints(
        {.fromTime = from, .toTime = to, .groupByTime = "1h", .groupByTag = "dev_type"});
    ASSERT_TRUE(byType.has_value()) << byType.error().Text();
    EXPECT_EQ(byType->ToJson(),
              fmt::format(R"({{"Results":[{{"statement_id":0,"Series":[{}"tags":{{"dev_type":"meter.main_elec"}},)"
                          R"("columns":["time","value"],"values":[[{},4],[{},4]]}}],"Messages":[]}}]}})",
                          energySeries, At(0min), At(120min)));

    // Grouped by device, the reading of type none does count, so device 2 returns its 7. Daily
    // buckets start at midnight UTC, one hour before `base`, hence the offset of -60 minutes.
    auto daily = storage->GetEnergyDataPoints({.relativeTime = "7d",
                                               .groupByTime = "1d",
                                               .groupByTag = "dev_id",
                                               .filters = {.Devices = {"2"}}});
    ASSERT_TRUE(daily.has_value()) << daily.error().Text();
    EXPECT_EQ(daily->ToJson(),
              fmt::format(R"({{"Results":[{{"statement_id":0,"Series":[{}"tags":{{"dev_id":"2"}},)"
                          R"("columns":["time","value"],"values":[[{},7]]}}],"Messages":[]}}]}})",
                          energySeries, At(-60min)));
    ASSERT_TRUE(storage->DropDB(db).has_value());
  }
}

}  // namespace
}  // namespace skelmor::storage::testing
