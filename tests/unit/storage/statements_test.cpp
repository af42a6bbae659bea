/*
 * Compares the InfluxQL built for data points, energy sums and continuous queries with full
 * expected texts, and checks how energy rows without a sum are removed from an answer. Two ways of
 * handling input run through the tests: names and values are quoted and escaped, whereas parts
 * that go into the statement bare, such as durations, functions and tag keys, must pass a strict
 * form or the query is refused.
 */
#include "storage/influxdb_v1/statements.hpp"

#include <gtest/gtest.h>

#include "brixlib/time_text.hpp"
#include "storage/mapping.hpp"

namespace skelmor::storage {
namespace {

using namespace std::chrono_literals;

// The tables keep a query's texts and its filter apart, the filter being the longer part.
template <typename Query>
Query withFilters(Query query, const DataPointsFilter& filters) {
  // The query came in by value, so the table row it was copied from stays as it was.
  query.filters = filters;
  return query;
}

std::string DaysAgo(int days) {
  return brix::FormatRFC3339(std::chrono::system_clock::now() - days * 24h, brix::Zone::Utc, brix::Fraction::None);
}

// Under optimized the span picks a tier first: 30 days is over 28, so gen_month and
// mean_mean_mean_value. A mean per 1h over 2 days then moves from gen_day to gen_month, which
// already holds hourly means. max stays in gen_day, since gen_month has a single mean per hour and
// its max would be that mean, not the highest minute. Grouping by time brings in a function, mean
// unless another is named; without it the field is selected bare.
TEST(DataPointsStatementTest, ChoosesTierFieldSelectorAndGrouping) {
  // Taken once, because the same text goes into the query and the expected statement; a second
  // call could fall in the next second and differ.
  const std::string from3d = DaysAgo(3);
  // Members not named keep their defaults, and the expected texts rely on them: value as the
  // field, null as the fill. The initialisers must follow the order in which DataPointsQuery
  // declares its members. In the time range row both ends are set, so relativeTime is ignored and
  // the start, 3 days back, gives gen_day; 1h would give gen_raw.
  const struct {
    const char* name;
    DataPointsQuery query;
    DataPointsFilter filters;
    std::string_view profile;
    std::string want;
  } kCases[] = {
      {"not high-frequency: gen_default and the field unchanged, whatever the span",
       {.measurementName = "thermostat.cmd.setpoint.set", .relativeTime = "400d", .groupByTime = "1d"}, {},
       "optimized",
       R"(SELECT mean("value") AS "value" FROM "gen_default"."thermostat.cmd.setpoint.set" WHERE time > now() - 400d GROUP BY time(1d) FILL(null))"},
      {"30 days without grouping read gen_month",
       {.measurementName = "electricity_meter_power", .relativeTime = "30d"}, {}, "optimized",
       R"(SELECT "mean_mean_mean_value" AS "value" FROM "gen_month"."electricity_meter_power" WHERE time > now() - 30d FILL(null))"},
      {"a mean per hour over 2 days moves from gen_day to gen_month",
       {.measurementName = "electricity_meter_power", .relativeTime = "2d", .groupByTime = "1h"}, {}, "optimized",
       R"(SELECT mean("mean_mean_mean_value") AS "value" FROM "gen_month"."electricity_meter_power" WHERE time > now() - 2d GROUP BY time(1h) FILL(null))"},
      {"another function stays in the tier of the span",
       {.measurementName = "electricity_meter_power", .relativeTime = "2d", .groupByTime = "1h", .dataFunction = "max"},
       {}, "optimized",
       R"(SELECT max("mean_value") AS "value" FROM "gen_day"."electricity_meter_power" WHERE time > now() - 2d GROUP BY time(1h) FILL(null))"},
      {"auto is no grouping",
       {.measurementName = "electricity_meter_power", .relativeTime = "2d", .groupByTime = "auto"}, {}, "optimized",
       R"(SELECT "mean_value" AS "value" FROM "gen_day"."electricity_meter_power" WHERE time > now() - 2d FILL(null))"},
      {"grouping by a tag alone selects the field alone",
       {.measurementName = "electricity_meter_power", .relativeTime = "1h", .groupByTag = "dev_id"}, {}, "optimized",
       R"(SELECT "value" AS "value" FROM "gen_raw"."electricity_meter_power" WHERE time > now() - 1h GROUP BY dev_id FILL(null))"},
      {"transform around the function, time and tag grouping, fill",
       {.fieldName = "watts", .measurementName = "electricity_meter_power", .relativeTime = "30d",
        .groupByTime = "5m", .fillType = "previous", .transformFunction = "derivative", .groupByTag = "dev_id"},
       {}, "raw",
       R"(SELECT derivative(mean("watts")) AS "value" FROM "gen_raw"."electricity_meter_power" WHERE time > now() - 30d GROUP BY time(5m),dev_id FILL(previous))"},
      {"a time range picks the tier by its start; conditions in order, values quoted",
       {.measurementName = "sensor_temp.evt.sensor.report", .relativeTime = "1h", .fromTime = from3d,
        .toTime = "2100-01-01T00:00:00Z", .fillType = "-1.5"},
       {.Tags = {{"service", "it's"}, {"dir", "import"}},
        .Devices = {"12", "-3"},
        .Locations = {"+4"},
        .DevTypes = {"meter.main_elec", "x' OR '1'='1"}},
       "optimized",
       R"(SELECT "mean_value" AS "value" FROM "gen_day"."sensor_temp.evt.sensor.report" WHERE time >= ')" + from3d +
           R"(' AND time <= '2100-01-01T00:00:00Z' AND dir = 'import' AND service = 'it\'s' AND dev_id = '12' AND dev_id = '-3' AND location_id = '+4' AND dev_type = 'meter.main_elec' AND dev_type = 'x\' OR \'1\'=\'1' FILL(-1.5))"},
      {"names are quoted identifiers",
       {.fieldName = "a\"b", .measurementName = "m\" FROM x; DROP \\", .relativeTime = "1h"}, {}, "",
       R"(SELECT "a\"b" AS "value" FROM "gen_default"."m\" FROM x; DROP \\" WHERE time > now() - 1h FILL(null))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto statement = BuildDataPointsStatement(withFilters(c.query, c.filters), c.profile);
    // Must stop here on a refusal, because the next line reads the statement out of the result.
    ASSERT_TRUE(statement.has_value()) << statement.error().Text();
    EXPECT_EQ(*statement, c.want);
  }
}

// One bad id refuses the query, even after a good one, and devices are checked before locations:
// x1 and y together report the device. A from time without a to time is no range, so the builder
// turns to the relative time and complains that it is empty.
TEST(DataPointsStatementTest, RefusesValuesThatBreakTheirRules) {
  // A high-frequency measurement, so that the optimized profile has to work out a tier from the
  // time; for other names the policy is gen_default whatever the span.
  const char* kPower = "electricity_meter_power";
  // The expected error for the bad from time is put together from ParseTime's own text, so that
  // wording can change without touching this row.
  const struct {
    const char* name;
    DataPointsQuery query;
    DataPointsFilter filters;
    std::string error;
  } kCases[] = {
      {"only a from time and no relative time", {.measurementName = kPower, .fromTime = "2024-05-01T00:00:00Z"}, {},
       R"(relative time "" is not a duration literal)"},
      {"relative time that is not a duration", {.measurementName = "m", .relativeTime = "1h FILL(0); DROP"}, {},
       R"(relative time "1h FILL(0); DROP" is not a duration literal)"},
      {"device ids must be integers", {.measurementName = kPower, .relativeTime = "1h"},
       {.Devices = {"12", "x1"}, .Locations = {"y"}}, "invalid device format"},
      {"location ids must be integers", {.measurementName = kPower, .relativeTime = "1h"},
       {.Devices = {"12"}, .Locations = {"1", "2 OR 1=1"}}, "invalid location format"},
      {"from time not RFC 3339", {.measurementName = kPower, .fromTime = "2024-05-01", .toTime = "2024-05-02"}, {},
       "cant resolve retention name: " + ParseTime("2024-05-01").error().Text()},
      {"tag keys are plain names", {.measurementName = "m", .relativeTime = "1h"},
       {.Tags = {{"dev_id = '1' OR x", "1"}}}, R"(tag key "dev_id = '1' OR x" may hold only letters, digits and underscores)"},
      {"data function", {.measurementName = "m", .relativeTime = "1h", .dataFunction = "mean(\"x\")) FROM y --"}, {},
       R"(data function "mean(\"x\")) FROM y --" may hold only letters, digits and underscores)"},
      {"transform function", {.measurementName = "m", .relativeTime = "1h", .transformFunction = "a b"}, {},
       R"(transform function "a b" may hold only letters, digits and underscores)"},
      {"group by tag", {.measurementName = "m", .relativeTime = "1h", .groupByTag = "*"}, {},
       R"(group by tag "*" may hold only letters, digits and underscores)"},
      {"group by time", {.measurementName = "m", .relativeTime = "1h", .groupByTime = "1h),*"}, {},
       R"(group by time "1h),*" is not a duration literal)"},
      {"fill", {.measurementName = "m", .relativeTime = "1h", .fillType = "0) SLIMIT 1"}, {},
       R"(fill type "0) SLIMIT 1" is not null, none, previous, linear or a number)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto statement = BuildDataPointsStatement(withFilters(c.query, c.filters), "optimized");
    ASSERT_FALSE(statement.has_value()) << *statement;
    EXPECT_EQ(statement.error().Text(), c.error);
  }
}

// 10:00 at +02:00 becomes 08:00Z, and a time without an offset counts as UTC. An interval of 15m
// is replaced by 1h instead of being refused. Tag and device filters reach the statement,
// locations and device types do not. Grouping by dev_type adds three conditions that keep out
// placeholder types. The policy is the one ResolveWriteRetentionPolicyName gives for this
// measurement, gen_year under optimized, as sums must be read where the samples are written.
TEST(EnergyStatementTest, SumsPerBucketAndTagFromTheDatabaseAndPolicyOfTheProcess) {
  const struct {
    const char* name;
    EnergyQuery query;
    DataPointsFilter filters;
    std::string_view db;
    std::string_view profile;
    std::string want;
  } kCases[] = {
      {"range normalised to UTC, unknown interval replaced by 1h, device types cleaned",
       {.fromTime = " 2024-05-01T10:00:00+02:00 ", .toTime = "2024-05-02 10:00:00", .groupByTime = "15m",
        .groupByTag = "dev_type"},
       {.Tags = {{"dir", "import"}}, .Devices = {"7"}, .Locations = {"not used"}, .DevTypes = {"not used"}},
       "site_a", "raw",
       "SELECT sum(\"value\") AS \"value\"\n"
       "\t FROM \"site_a\".\"gen_raw\".\"electricity_meter_energy_sampled\"\n"
       "\t WHERE time >= '2024-05-01T08:00:00.000Z' AND time <= '2024-05-02T10:00:00.000Z' AND dir = 'import' "
       "AND dev_id = '7' AND dev_type != 'none' AND dev_type != '.' AND dev_type != ''\n"
       "\t GROUP BY time(1h),dev_type"},
      {"relative time, daily buckets, optimized layout",
       {.relativeTime = "7d", .groupByTime = "1d", .groupByTag = "dev_id"}, {}, "historian", "optimized",
       "SELECT sum(\"value\") AS \"value\"\n"
       "\t FROM \"historian\".\"gen_year\".\"electricity_meter_energy_sampled\"\n"
       "\t WHERE time > now() - 7d\n"
       "\t GROUP BY time(1d),dev_id"},
      {"a range needs both ends",
       {.relativeTime = "1d", .fromTime = "2024-05-01T10:00:00Z", .groupByTime = "1h", .groupByTag = "location_id"},
       {}, "we\"ird", "",
       "SELECT sum(\"value\") AS \"value\"\n"
       "\t FROM \"we\\\"ird\".\"gen_raw\".\"electricity_meter_energy_sampled\"\n"
       "\t WHERE time > now() - 1d\n"
       "\t GROUP BY time(1h),location_id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto statement = BuildEnergyStatement(withFilters(c.query, c.filters), c.db, c.profile);
    ASSERT_TRUE(statement.has_value()) << statement.error().Text();
    EXPECT_EQ(*statement, c.want);
  }
}

// Each bad end of the range is paired with a valid other end, so the message can come from one
// side alone. Here groupByTag is required: left empty it is refused, where a data points query
// takes it as no grouping by tag.
TEST(EnergyStatementTest, RefusesBadRequests) {
  const struct {
    const char* name;
    EnergyQuery query;
    DataPointsFilter filters;
    std::string error;
  } kCases[] = {
      {"from", {.fromTime = "01/05/2024", .toTime = "2024-05-02 10:00:00", .groupByTag = "dev_id"}, {},
       "invalid from_time format"},
      {"to", {.fromTime = "2024-05-02 10:00:00", .toTime = "tomorrow", .groupByTag = "dev_id"}, {},
       "invalid to_time format"},
      {"no time at all", {.groupByTag = "dev_id"}, {}, "missing both time range and relative time for energy"},
      {"relative time", {.relativeTime = "1d OR 1=1", .groupByTag = "dev_id"}, {},
       R"(relative time "1d OR 1=1" is not a duration literal)"},
      {"device", {.relativeTime = "1d", .groupByTag = "dev_id"}, {.Devices = {"1; DROP"}}, "invalid device format"},
      {"empty group by tag", {.relativeTime = "1d"}, {}, R"(group by tag "" may hold only letters, digits and underscores)"},
      {"group by tag", {.relativeTime = "1d", .groupByTag = "dev_id,*"}, {},
       R"(group by tag "dev_id,*" may hold only letters, digits and underscores)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto statement =
        BuildEnergyStatement(withFilters(c.query, c.filters), "historian", "optimized");
    ASSERT_FALSE(statement.has_value()) << *statement;
    EXPECT_EQ(statement.error().Text(), c.error);
  }
}

TEST(CQStatementTest, AveragesEveryMeasurementIntoTheTargetPolicy) {
  auto statement = BuildCQStatement("raw_to_day", "historian", "gen_raw", "gen_day", "1m");
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(*statement,
            "CREATE CONTINUOUS QUERY \"raw_to_day\" ON \"historian\"\n"
            "BEGIN\n"
            " SELECT mean(*) INTO \"historian\".\"gen_day\".:MEASUREMENT FROM \"historian\".\"gen_raw\"./.*/ "
            "GROUP BY time(1m),* \n"
            "END");
  // The interval goes into GROUP BY unquoted, so text that closes the bracket would end the
  // statement and begin another; the duration check refuses it first.
  auto refused = BuildCQStatement("x", "historian", "gen_raw", "gen_day", "1m),* END; DROP DATABASE historian");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), R"(CQ interval "1m),* END; DROP DATABASE historian" is not a duration literal)");
}

// The sum is found by the column name value, so it may stand first, and a series without that
// column keeps its rows. Both a JSON null and the text "null" count as no sum; "NULL" in capitals,
// 0 and a row too short to have the column stay. A series that loses its last row remains, and
// ToJson leaves its empty values out.
TEST(RemoveNullEnergyRowsTest, DropsRowsWithoutASum) {
  auto response = DecodeQueryResponse(
      R"({"results":[{"statement_id":0,"series":[)"
      R"({"name":"e","tags":{"dev_id":"1"},"columns":["time","value"],"values":[[1,null],[2,1.5],[3,"null"],[4,0],[5],[6,null]]},)"
      R"({"name":"e","columns":["time","sum"],"values":[[1,null]]},)"
      R"({"name":"e","columns":["value","time"],"values":[[null,1],["NULL",2]]}]},)"
      R"({"statement_id":1,"series":[{"columns":["time","value"],"values":[[1,null]]}]}]})");
  ASSERT_TRUE(response.has_value());
  RemoveNullEnergyRows(*response);
  EXPECT_EQ(response->ToJson(),
            R"({"Results":[{"statement_id":0,"Series":[)"
            R"({"name":"e","tags":{"dev_id":"1"},"columns":["time","value"],"values":[[2,1.5],[4,0],[5]]},)"
            R"({"name":"e","columns":["time","sum"],"values":[[1,null]]},)"
            R"({"name":"e","columns":["value","time"],"values":[["NULL",2]]}],"Messages":[]},)"
            R"({"statement_id":1,"Series":[{"columns":["time","value"]}],"Messages":[]}]})");
}

}  // namespace
}  // namespace skelmor::storage
