// The write path of the InfluxDB 1.x and 2.x storages into a central VictoriaMetrics node, as a
// second process record of a hub would use it: database initialisation off, points written as
// line protocol, read back through the export API. It keeps numbers (booleans as 0 and 1) with
// their tags; the text of a text field is not kept. Compressed writes store what plain ones do.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/influxdb_v2/influx_v2_storage.hpp"
#include "storage_fixture.hpp"
#include "support/recording_relay.hpp"
#include "support/victoria_metrics_server.hpp"

namespace skelmor::storage::testing {
namespace {

using namespace std::chrono_literals;

// One exported sample: series name and labels, value and time in milliseconds.
struct Sample {
  std::map<std::string, std::string> labels;  // "__name__" included
  double value = 0;
  std::int64_t millis = 0;
  // Orders by labels, then value, then time, and compares doubles exactly. The ordering is partial
  // because of the double, so sorting relies on there being no NaN among the values.
  auto operator<=>(const Sample&) const = default;
};

void PrintTo(const Sample& s, std::ostream* os) {
  std::string labels;
  for (const auto& [k, v] : s.labels) labels += fmt::format("{}={:?} ", k, v);
  *os << fmt::format("{{{}value={} t={}}}", labels, s.value, s.millis);
}

// The export holds one JSON object per line and series, with the labels under "metric" and two
// parallel arrays, "values" and "timestamps". The function flattens these into one Sample per
// value.
std::vector<Sample> samples(const std::string& exported) {
  std::vector<Sample> out;
  std::size_t start = 0;
  while (start < exported.size()) {
    std::size_t end = exported.find('\n', start);
    // The last line may lack a newline; it then ends with the text.
    if (end == std::string::npos) end = exported.size();
    // The false argument turns off exceptions, so an unreadable or empty line yields a discarded
    // value, which the object check below skips.
    auto line = nlohmann::json::parse(exported.substr(start, end - start), nullptr, false);
    // Advanced before the check that may continue, otherwise a skipped line would be parsed again
    // forever.
    start = end + 1;
    if (!line.is_object()) continue;
    std::map<std::string, std::string> labels =
        line["metric"].get<std::map<std::string, std::string>>();
    for (std::size_t i = 0; i < line["values"].size(); ++i) {
      out.push_back(Sample{labels, line["values"][i].get<double>(),
                           line["timestamps"][i].get<std::int64_t>()});
    }
  }
  // Makes comparisons independent of the order in which the store exports its series.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VictoriaMetricsWriteTest, NumbersAndTagsOfBothInfluxStoragesArrive) {
  skelmor::testing::VictoriaMetricsServer vm;
  vm.Start();
  // Within the store's default retention of one month; whole milliseconds, its resolution.
  const brix::TimePoint at =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h) + 250ms;
  // The time ends in 250 ms, so a write path that rounded to whole seconds would miss this value.
  const std::int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Both storages write the same three points at the same time; the "domain" tag keeps their
  // series apart in the one store.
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
  // Ends the test here on failure, because the next statement dereferences the result.
  ASSERT_TRUE(v1.has_value());
  auto written = (*v1)->WriteDataPoints(
      PointBatch{.Database = "hub_a", .RetentionPolicy = "gen_raw", .Points = hubPoints("site-a")});
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  auto v2 = NewInfluxV2Storage(vm.Url(), "hub-b-token", "hub_b", "raw");
  written = v2->WriteDataPoints(
      PointBatch{.Database = "hub_b", .RetentionPolicy = "gen_raw", .Points = hubPoints("site-b")});
  ASSERT_TRUE(written.has_value()) << written.error().Text();

  // The pattern matches any non-empty metric name, so unexpected series are fetched too and make
  // the comparison fail.
  const std::vector<Sample> all = samples(vm.Export(R"({__name__=~".+"})"));
  // The store names a series after measurement and field, joined by an underscore. Those of the
  // text field "unit" are taken out here and checked separately at the end.
  auto numbers = all;
  std::erase_if(numbers,
                [](const Sample& s) { return s.labels.at("__name__").ends_with("_unit"); });
  using L = std::map<std::string, std::string>;
  // Three points from two storages give six samples. The integer arrives as 21 and the boolean
  // true as 1.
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
  // No "_unit" series is required to exist, but one that does must hold 0 in place of its text.
  for (const Sample& s : all) {
    if (s.labels.at("__name__").ends_with("_unit")) {
      EXPECT_EQ(s.value, 0) << "the text \"W\" is not kept";
    }
  }
}

// Each storage writes the same batch once plain and once gzip-compressed, told apart by their
// "domain", through a relay that sees the requests: the compressed one says so and is a fraction
// of the plain one's size, and the store keeps the same samples from both.
TEST(VictoriaMetricsWriteTest, CompressedWritesStoreWhatPlainWritesStore) {
  skelmor::testing::VictoriaMetricsServer vm;
  vm.Start();
  // Needs the port of the running server, so it is created after Start.
  const skelmor::testing::RecordingRelay relay(vm.Port());
  const brix::TimePoint at =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
  auto hubPoints = [&](const std::string& domain) {
    std::vector<Point> points;
    // Device and second together are unique, so the 200 points stay distinct: i = 41 gives device
    // 2, location 2, second 2 and the power measurement with the value 1015.17. The long,
    // repetitive topic gives gzip something to shrink.
    for (int i = 0; i < 200; ++i) {
      const std::string dev = std::to_string(i % 20 + 1);
      points.push_back(
          MakePoint(i % 2 ? "electricity_meter_power" : "electricity_meter_energy",
                    {{"dev_id", dev},
                     {"location_id", std::to_string(i % 5 + 1)},
                     {"topic", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:" + dev + "_0"},
                     {"domain", domain}},
                    {{"value", 1000.0 + i * 0.37}, {"unit", std::string(i % 2 ? "W" : "kWh")}},
                    at + std::chrono::seconds(i / 20)));
    }
    return points;
  };
  const struct {
    const char* name;
    WriteCompression mode;
  } kModes[] = {{"plain", WriteCompression::Plain}, {"gzip", WriteCompression::Gzip}};
  for (const char* api : {"v1", "v2"}) {
    SCOPED_TRACE(api);
    // Made anew for each API, so the sizes compared below belong to the same storage type.
    std::map<std::string, std::string> requests;
    for (const auto& m : kModes) {
      // Domains read like "v1-plain" or "v2-gzip"; the evaluation after the loops finds the
      // samples by these names.
      const PointBatch batch{.Database = "fleet",
                             .RetentionPolicy = "gen_raw",
                             .Points = hubPoints(fmt::format("{}-{}", api, m.name))};
      // The relay's record grows across writes. Remembering its length lets the substr below cut
      // out the traffic of this one write.
      const std::size_t before = relay.Sent().size();
      brix::Result<void> written;
      if (std::string_view(api) == "v1") {
        auto storage = NewInfluxV1Storage(relay.Url(), "", "", "fleet", "raw", 30s, m.mode);
        ASSERT_TRUE(storage.has_value());
        written = (*storage)->WriteDataPoints(batch);
      } else {
        // The temporary storage lives until the end of the full expression, which covers the
        // write.
        written = NewInfluxV2Storage(relay.Url(), "token", "fleet", "raw", 30s, m.mode)
                      ->WriteDataPoints(batch);
      }
      ASSERT_TRUE(written.has_value()) << written.error().Text();
      requests[m.name] = relay.Sent().substr(before);
    }
    EXPECT_EQ(requests["plain"].find("Content-Encoding"), std::string::npos);
    // The line breaks on both sides make sure that this is a complete header line and not part of
    // a longer one.
    EXPECT_NE(requests["gzip"].find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
    // The compressed request, headers included, must be under a quarter of the plain one: against
    // 40000 plain bytes, 9999 would pass and 10000 would not.
    EXPECT_LT(requests["gzip"].size() * 4, requests["plain"].size())
        << "gzip " << requests["gzip"].size() << " bytes, plain " << requests["plain"].size();
  }

  std::map<std::string, std::vector<Sample>> byDomain;
  for (Sample s : samples(vm.Export(R"({__name__=~".+"})"))) {
    // A copy and not a reference, because the erase below destroys the string in the map. The
    // label has to go, as it is the one intended difference between the plain and the gzip
    // samples.
    const std::string domain = s.labels.at("domain");
    s.labels.erase("domain");
    byDomain[domain].push_back(s);
  }
  for (const char* api : {"v1", "v2"}) {
    SCOPED_TRACE(api);
    // The reference stays valid although the lookup for gzip may insert an entry, since std::map
    // does not move its elements.
    const auto& plain = byDomain[fmt::format("{}-plain", api)];
    // Without this count, two empty lists would compare equal and the test would pass with nothing
    // stored.
    EXPECT_EQ(plain.size(), 400u) << "value and unit of 200 points";
    EXPECT_EQ(byDomain[fmt::format("{}-gzip", api)], plain);
  }
}

}  // namespace
}  // namespace skelmor::storage::testing
