/*
 * Feeds literal JSON replies to the view functions and compares the whole output text, so column
 * widths, blank lines and plural forms count as much as the values. SeriesSamples yields numbers
 * instead, which are checked one by one. The expected times rely on utc_zone.hpp, which registers
 * a test environment that sets TZ to UTC before the first test runs; otherwise the local times
 * would follow the machine's zone.
 */
#include "reply_views.hpp"

#include <gtest/gtest.h>

#include "utc_zone.hpp"

namespace skelmor::ctl {
namespace {


// An empty StorageType reads as influxdb, but an empty InfluxDB name stays a blank cell. That cell
// must still fill the nine columns of "historian", or the second row's PROFILE would shift left.
TEST(ProcessListTableTest, OneRowPerProcessWithTheStorageDefaulted) {
  const auto list = Json::parse(R"([
    {"ID": 1, "Config": {"Name": "Default", "InfluxDB": "historian", "Profile": "optimized",
                         "Autostart": true, "SaveInterval": 5000, "StorageType": ""},
     "State": "RUNNING"},
    {"ID": 12, "Config": {"Name": "Archive", "InfluxDB": "", "Profile": "raw",
                          "Autostart": false, "SaveInterval": 60000, "StorageType": "csv"},
     "State": "STOPPED"}])");
  EXPECT_EQ(RenderTable(ProcessListTable(list)),
            "ID  NAME     STATE    STORAGE   DATABASE   PROFILE    AUTOSTART  SAVE EVERY (ms)\n"
            "──  ───────  ───────  ────────  ─────────  ─────────  ─────────  ───────────────\n"
            " 1  Default  RUNNING  influxdb  historian  optimized  yes                   5000\n"
            "12  Archive  STOPPED  csv                  raw        no                   60000\n");
}

// Two kinds of empty reply must read differently: a result without "Series" gives "(no rows)",
// while a null reply says that the storage answers no queries. A blank line separates two series,
// and tags follow the measurement name in the title.
TEST(QueryResponseViewTest, SeriesBecomeTablesWithLocalTimesAndUnits) {
  const struct {
    const char* name;
    const char* response;
    std::string expected;
  } kCases[] = {
      {"a series with tags; Unix seconds in local time; numbers right, nulls as -",
       R"({"Results":[{"statement_id":0,"Series":[{"name":"electricity_meter_power",
           "tags":{"dev_id":"1"},"columns":["time","value","unit"],
           "values":[[1765792800,1234.5,"W"],[1765792860,null,"W"],[1765792920,-7,"W"]]}]}]})",
       "electricity_meter_power dev_id=1\n"
       "time (local)         value (W)  unit\n"
       "───────────────────  ─────────  ────\n"
       "2025-12-15 10:00:00     1234.5  W\n"
       "2025-12-15 10:01:00          -  W\n"
       "2025-12-15 10:02:00         -7  W\n"},
      {"two series without time; a measurement without a known unit",
       R"({"Results":[{"statement_id":0,"Series":[
           {"name":"measurements","columns":["name"],"values":[["sensor_temp.evt.sensor.report"]]},
           {"name":"sensor_temp.evt.sensor.report","columns":["value"],"values":[[21.5]]}]}]})",
       "measurements\n"
       "name\n"
       "─────────────────────────────\n"
       "sensor_temp.evt.sensor.report\n"
       "\n"
       "sensor_temp.evt.sensor.report\n"
       "value\n"
       "─────\n"
       " 21.5\n"},
      {"a statement without rows", R"({"Results":[{"statement_id":0}]})", "(no rows)\n"},
      {"a storage without queries", "null",
       "no result (this process's storage does not answer queries)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueryResponseView(Json::parse(c.response)), c.expected);
  }
}

// The value column need not be called "value"; here it is "mean". Points without a numeric value
// are dropped, not read as 0, so 120 (null) and 180 ("x") vanish and two of four points remain.
TEST(SeriesSamplesTest, TakesTimeAndValueOfTheFirstSeries) {
  const auto response = Json::parse(R"({"Results":[{"Series":[
      {"columns":["time","mean"],"values":[[60,1.5],[120,null],[180,"x"],[240,2]]},
      {"columns":["time","value"],"values":[[60,99]]}]}]})");
  const auto samples = SeriesSamples(response);
  // ASSERT ends the test on a wrong count, since the indexing below would run past a shorter
  // result.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].time, 60);
  EXPECT_EQ(samples[0].value, 1.5);
  EXPECT_EQ(samples[1].time, 240);
  EXPECT_EQ(samples[1].value, 2.0);
  EXPECT_TRUE(SeriesSamples(Json()).empty());
}

// The highest peak, 4, fills the 14 bar columns. For 3.5 this gives 3.5 / 4 * 14 * 8 = 98 eighths:
// twelve full blocks (96) and one block of two eighths.
TEST(EnergyPeaksViewTest, TotalsPeaksInTimeOrderBarsAndGaps) {
  // The daily peaks of three days, as the service reports them (highest first).
  const auto report = Json::parse(R"({"energy_import":14,
      "peaks":{"2024-05-03T18:00:00Z":4,"2024-05-01T11:00:00Z":3.5},"average":3.75,
      "missing_data":["2024-05-01T02:00:00Z","2024-05-01T04:00:00Z"]})");
  // Bars: 40 - 16 (label) - 7 (value) - 3 = 14 columns; 3.5 of 4 is 98 eighths.
  EXPECT_EQ(EnergyPeaksView(report, 40),
            "energy import 14 kWh, average of 2 daily peaks 3.75 kWh\n"
            "\n"
            "PEAK INTERVAL START (local)  ENERGY (kWh)\n"
            "───────────────────────────  ────────────\n"
            "2024-05-01 11:00                      3.5\n"
            "2024-05-03 18:00                        4\n"
            "\n"
            "2024-05-01 11:00 │████████████▎  3.5 kWh\n"
            "2024-05-03 18:00 │██████████████   4 kWh\n"
            "\n"
            "2 interval starts without a measurement:\n"
            "  2024-05-01 02:00\n"
            "  2024-05-01 04:00\n");
  // Without peaks there is nothing to scale bars to, so table and chart are left out. The absent
  // "missing_data" key counts as an empty list.
  EXPECT_EQ(EnergyPeaksView(Json::parse(R"({"energy_import":0,"peaks":{},"average":0})"), 40),
            "energy import 0 kWh, average of 0 daily peaks 0 kWh\n\nno missing measurements\n");
}

TEST(MissingViewTest, ListsTheGapsAndTheTolerance) {
  EXPECT_EQ(MissingView(Json::parse(
                R"({"missing_data":["2024-05-01T02:00:00Z"],"missing_data_window":"15m0s"})")),
            "1 interval start without a measurement (tolerance 15m0s):\n"
            "MISSING INTERVAL START (local)\n"
            "──────────────────────────────\n"
            "2024-05-01 02:00\n");
  EXPECT_EQ(MissingView(Json::parse(R"({"missing_data_window":"1h0m0s"})")),
            "no missing measurements (tolerance 1h0m0s)\n");
}

}  // namespace
}  // namespace skelmor::ctl
