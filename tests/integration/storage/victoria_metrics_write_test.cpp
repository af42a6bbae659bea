// The write path of the InfluxDB 1.x and 2.x storages into a central VictoriaMetrics node, as a
// second process record of a hub would use it: database initialisation off, points written as
// line protocol, read back through the export API. It keeps numbers (booleans as 0 and 1) with
// their tags; the text of a text field is not kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/influxdb_v2/influx_v2_storage.hpp"
#include "storage_fixture.hpp"
#include "support/victoria_metrics_server.hpp"

namespace skelmor::storage::testing {
namespace {

using namespace std::chrono_literals;

// One exported sample: series name and labels, value and time in milliseconds.
struct Sample {
  std::map<std::string, std::string> labels;  // "__name__" included
  double value = 0;
  std::int64_t millis = 0;
  auto operator<=>(const Sample&) const = default;
};

void PrintTo(const Sample& s, std::ostream* os) {
  std::string labels;
  for (const auto& [k, v] : s.labels) labels += fmt::format("{}={:?} ", k, v);
  *os << fmt::format("{{{}value={} t={}}}", labels, s.value, s.millis);
}

std::vector<Sample> samples(const std::string& exported) {
  std::vector<Sample> out;
  std::size_t start = 0;
  while (start < exported.size()) {
    std::size_t end = exported.find('\n', start);
    if (end == std::string::npos) end = exported.size();
    auto line = nlohmann::json::parse(exported.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!line.is_object()) continue;
    std::map<std::string, std::string> labels =
        line["metric"].get<std::map<std::string, std::string>>();
    for (std::size_t i = 0; i < line["values"].size(); ++i) {
      out.push_back(Sample{labels, line["values"][i].get<double>(),
                           line["timestamps"][i].get<std::int64_t>()});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VictoriaMetricsWriteTest, NumbersAndTagsOfBothInfluxStoragesArrive) {
  skelmor::testing::VictoriaMetricsServer vm;
  vm.Start();
  // Within the store's default retention of one month; whole milliseconds, its resolution.
  const brix::TimePoint at =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h) + 250ms;
  const std::int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  auto hubPoints = [&](const std::string& site) {
    return std::vector<Point>{
        MakePoint("electricity_meter_power",
                  {{"dev_id", "2"}, {"location_id", "5"}, {"domain", site}},
                  {{"value", 1234.5}, {"unit", std::string("W")}}, at),
        MakePoint("thermostat.evt.setpoint.report", {{"dev_id", "8"}, {"domain", site}},
                  {{"value", std::int64_t{21}}}, at),
        MakePoint("sensor_presence.evt.presence.report", {{"dev_id", "9"}, {"domain", site}},
                  {{"value", true}}, at)};
  };

  // No InitDB or buckets: the central store needs none.
  auto v1 = NewInfluxV1Storage(vm.Url(), "", "", "hub_a", "raw");
  ASSERT_TRUE(v1.has_value());
  auto written = (*v1)->WriteDataPoints(
      PointBatch{.Database = "hub_a", .RetentionPolicy = "gen_raw", .Points = hubPoints("site-a")});
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  auto v2 = NewInfluxV2Storage(vm.Url(), "hub-b-token", "hub_b", "raw");
  written = v2->WriteDataPoints(
      PointBatch{.Database = "hub_b", .RetentionPolicy = "gen_raw", .Points = hubPoints("site-b")});
  ASSERT_TRUE(written.has_value()) << written.error().Text();

  const std::vector<Sample> all = samples(vm.Export(R"({__name__=~".+"})"));
  auto numbers = all;
  std::erase_if(numbers,
                [](const Sample& s) { return s.labels.at("__name__").ends_with("_unit"); });
  using L = std::map<std::string, std::string>;
  std::vector<Sample> expected = {// The 1.x write names its database, which arrives as a label.
                                  {L{{"__name__", "electricity_meter_power_value"},
                                     {"db", "hub_a"},
                                     {"dev_id", "2"},
                                     {"domain", "site-a"},
                                     {"location_id", "5"}},
                                   1234.5, millis},
                                  {L{{"__name__", "thermostat.evt.setpoint.report_value"},
                                     {"db", "hub_a"},
                                     {"dev_id", "8"},
                                     {"domain", "site-a"}},
                                   21, millis},
                                  {L{{"__name__", "sensor_presence.evt.presence.report_value"},
                                     {"db", "hub_a"},
                                     {"dev_id", "9"},
                                     {"domain", "site-a"}},
                                   1, millis},
                                  {L{{"__name__", "electricity_meter_power_value"},
                                     {"dev_id", "2"},
                                     {"domain", "site-b"},
                                     {"location_id", "5"}},
                                   1234.5, millis},
                                  {L{{"__name__", "thermostat.evt.setpoint.report_value"},
                                     {"dev_id", "8"},
                                     {"domain", "site-b"}},
                                   21, millis},
                                  {L{{"__name__", "sensor_presence.evt.presence.report_value"},
                                     {"dev_id", "9"},
                                     {"domain", "site-b"}},
                                   1, millis}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(numbers, expected);
  for (const Sample& s : all) {
    if (s.labels.at("__name__").ends_with("_unit")) {
      EXPECT_EQ(s.value, 0) << "the text \"W\" is not kept";
    }
  }
}

}  // namespace
}  // namespace skelmor::storage::testing
