#include <gtest/gtest.h>

#include "pipeline/aggregation/fault_guard.hpp"
#include "support/log_capture.hpp"
#include "unit/pipeline/process_fixture.hpp"

namespace skelmor::pipeline {
namespace {

using testing::LogCapture;

// A transform that makes one point of the given measurement and records what it was given.
struct FixedTransform {
  std::string measurement;
  // The recordings sit behind shared pointers because the process gets its own copy of the
  // transform and calls it through a const operator. The copy the test keeps points to the same
  // vectors and so sees what was recorded.
  std::shared_ptr<std::vector<std::string>> domains = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> prefixes = std::make_shared<std::vector<std::string>>();

  brix::Result<std::vector<DataPoint>> operator()(const MsgContext& ctx, std::string_view,
                                                  const brix::Address& address,
                                                  const brix::BrixMessage&,
                                                  std::string_view domain) const {
    domains->emplace_back(domain);
    prefixes->push_back(address.GlobalPrefix);
    // The point takes the time from the context, so the creation time rule decides what the
    // aggregator sees.
    auto point = storage::NewPoint(measurement, {{"dev_id", "17"}}, {{"value", 1.5}}, ctx.time);
    if (!point) return std::unexpected(point.error());
    // The series ID is the fixed key that aggregated() looks up; changing one without the other
    // would make every lookup come back empty.
    return std::vector<DataPoint>{{.MeasurementName = measurement,
                                   .SeriesID = "series",
                                   .Point = std::move(*point),
                                   .AggregationFunc = kAggregateLast,
                                   .AggregationValue = 1.5}};
  }
};

class ProcessIntakeTest : public ProcessFixture {
 protected:
  // Without a transform argument the options stay as they are and the process uses its default
  // one. The lambda may capture by reference because makeProcess runs it before it returns.
  std::unique_ptr<Process> initialised(ProcessConfig config, Transform transform = {}) {
    auto process = makeProcess(std::move(config), [&](ProcessOptions& o) {
      if (transform) o.transform = std::move(transform);
    });
    // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
    // that returns one.
    EXPECT_TRUE(process->Init().has_value());
    return process;
  }
  // Empty when no reading reached the aggregator under that key, which is how the tests tell an
  // aggregated message from one written straight to a batch.
  static std::optional<aggregation::SValues> aggregated(Process& process) {
    return process.AggregatorForTest().SeriesForTest("series");
  }
};

// Each row crosses a profile, a measurement and the device's metadata. Under "optimized" the meter
// power goes to the aggregator, and the metadata only decides whether the series is marked hourly;
// under "raw" the same reading goes straight into gen_raw.
TEST_F(ProcessIntakeTest, RoutingByProfileMeasurementAndDevice) {
  const std::string power = "electricity_meter_power";
  const struct {
    std::string name;
    std::string profile, measurement;
    std::optional<metadata::ServiceMetaRec> meta;
    std::string writtenTo;  // empty: aggregated
    // Compared only in rows that expect aggregation; a row with a batch name leaves it at false.
    bool hourly = false;
  } kCases[] = {
      {"main meter, optimized", "optimized", power,
       metadata::ServiceMetaRec{.DeviceType = "meter.main_elec"}, "", true},
      {"car charger", "optimized", power,
       metadata::ServiceMetaRec{.DeviceType = "chargepoint.car_charger"}, "", true},
      {"hourly model", "simple", power,
       metadata::ServiceMetaRec{.DeviceModel = "zb - frient A/S - EMIZB-132"}, "", true},
      {"excluded model", "optimized", power,
       metadata::ServiceMetaRec{.DeviceType = "meter.main_elec", .DeviceModel = "zw_345_7_84"}, "",
       false},
      {"excluded model suffix", "optimized", power,
       metadata::ServiceMetaRec{.DeviceType = "chargepoint.car_charger",
                                .DeviceModel = "xx - Norhaven - Charge"},
       "", false},
      {"other device", "optimized", power, metadata::ServiceMetaRec{.DeviceType = "meter.elec"}, "",
       false},
      {"no metadata", "optimized", power, std::nullopt, "", false},
      {"raw profile writes high-frequency data", "raw", power,
       metadata::ServiceMetaRec{.DeviceType = "meter.main_elec"}, "gen_raw"},
      {"sensor under raw", "raw", "sensor_temp.evt.sensor.report", std::nullopt, "gen_raw"},
      {"not high-frequency", "optimized", "thermostat.evt.setpoint.report", std::nullopt,
       "gen_default"},
      {"presence sensor is not high-frequency", "optimized", "sensor_presence.evt.presence.report",
       std::nullopt, "gen_default"},
      {"sampled energy is aggregated under optimized", "optimized",
       "electricity_meter_energy_sampled", std::nullopt, ""},
      {"sampled energy under raw", "raw", "electricity_meter_energy_sampled", std::nullopt,
       "gen_raw"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each row, or the metadata set by an earlier row would still be found in
    // the rows that have none. It has to be replaced before the process is made, because
    // makeProcess hands over the store of that moment.
    store_ = std::make_shared<testing::MemoryMetadataStore>();
    if (c.meta) store_->Set(kMeterTopic, *c.meta);
    ProcessConfig config = PassAllConfig();
    config.Profile = c.profile;
    auto process = initialised(config, FixedTransform{c.measurement});
    deliver(*process, kMeterTopic, MeterMessage());
    auto series = aggregated(*process);
    // No flush has happened, so a written point is still counted in its open batch.
    auto sizes = process->BatchSizesForTest();
    if (c.writtenTo.empty()) {
      ASSERT_TRUE(series.has_value());
      EXPECT_EQ(series->dataPointMeta.Profile.HourlyAccumulatedValue, c.hourly);
      EXPECT_EQ(series->dataPointMeta.Tags, (storage::TagMap{{"dev_id", "17"}}));
      // An aggregated reading must not also land in one of these two batches.
      EXPECT_EQ(sizes["gen_raw"] + sizes["gen_default"], 0u);
    } else {
      EXPECT_FALSE(series.has_value());
      EXPECT_EQ(sizes[c.writtenTo], 1u);
    }
  }
}

// The first argument is the device type, the second the model. Either can qualify a device by
// itself, but an excluded model overrules even a main meter type, and two empty strings never
// qualify.
TEST(HourlyAccumulated, ExclusionsWinOverTypeAndModel) {
  EXPECT_TRUE(IsHourlyAccumulated("meter.main_elec", ""));
  EXPECT_TRUE(IsHourlyAccumulated("", "Tibber - Tibber - Tibber Pulse"));
  EXPECT_TRUE(IsHourlyAccumulated("", "zb - Eva - Meter Reader"));
  EXPECT_FALSE(IsHourlyAccumulated("meter.main_elec", "Zaptec - Zaptec - Zaptec Pro/Home"));
  EXPECT_FALSE(IsHourlyAccumulated("meter.main_elec", "zb - BITUO TECHNIK - SPM02X001"));
  // The routing table has the same model with a leading "xx - " and expects the same exclusion, so
  // the match must hold with and without a prefix.
  EXPECT_FALSE(IsHourlyAccumulated("meter.main_elec", "Norhaven - Charge"));
  EXPECT_FALSE(IsHourlyAccumulated("", ""));
}

// An aggregated reading keeps the message's creation time when that lies less than 120 s in the
// past; otherwise it takes the reception time.
TEST_F(ProcessIntakeTest, CreationTimeRule) {
  const struct {
    std::string name;
    // The age is subtracted from kNow, so the negative one gives a time 30 s ahead of the clock.
    std::optional<std::chrono::seconds> age;  // of the creation time; none: unreadable text
    brix::TimePoint expected;
  } kCases[] = {
      {"now", 0s, kNow},         {"60 s ago", 60s, kNow - 60s}, {"119 s ago", 119s, kNow - 119s},
      {"121 s ago", 121s, kNow}, {"in the future", -30s, kNow}, {"unreadable", std::nullopt, kNow},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto process = initialised(PassAllConfig(), FixedTransform{"electricity_meter_power"});
    auto msg = MeterMessage();
    // The text carries its zone offset, so the local zone of the machine doesn't change the
    // instant. An age of 119 s gives 09:58:01 UTC, which is kept; 121 s gives 09:57:59, which is
    // replaced by kNow.
    msg->CreationTime =
        c.age ? brix::FormatRFC3339(kNow - *c.age, brix::Zone::Local, brix::Fraction::Millis)
              : "yesterday";
    deliver(*process, kMeterTopic, msg);
    auto series = aggregated(*process);
    ASSERT_TRUE(series.has_value());
    EXPECT_EQ(series->lastReportedAt, c.expected);
  }
}

// A configured site ID wins over the topic's prefix: "other/..." with site1 set passes a filter on
// site1. Without a site ID the prefix is the domain, so the same topic is dropped by that filter.
TEST_F(ProcessIntakeTest, DomainComesFromSiteIdOrTheTopicPrefix) {
  const struct {
    std::string siteID, topic;
    std::string filterDomain;
    bool kept;
    std::string domain;
  } kCases[] = {
      {"site1", "other/" + kMeterTopic, "site1", true, "site1"},
      {"site1", kMeterTopic, "site1", true, "site1"},
      {"", "other/" + kMeterTopic, "site1", false, ""},
      {"", "site1/" + kMeterTopic, "site1", true, "site1"},
      {"", kMeterTopic, "", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.siteID + " " + c.topic);
    ProcessConfig config = PassAllConfig();
    config.SiteId = c.siteID;
    config.Filters = {{{.ID = 1, .Domain = c.filterDomain, .IsAtomic = true}}};
    FixedTransform transform{"thermostat.evt.setpoint.report"};
    auto process = initialised(config, transform);
    deliver(*process, c.topic, MeterMessage());
    if (!c.kept) {
      // The filter runs before the transform, so a dropped message leaves no recording.
      EXPECT_TRUE(transform.domains->empty());
      continue;
    }
    ASSERT_EQ(transform.domains->size(), 1u);
    EXPECT_EQ(transform.domains->front(), c.domain);
    // With site1 configured, the prefix "other" has been replaced in the address by the time the
    // transform gets it.
    EXPECT_EQ(transform.prefixes->front(), c.domain) << "the address carries the domain";
  }
}

// The raw profile matters here: under "optimized" this power reading would go to the aggregator
// and no batch would reach the storage.
TEST_F(ProcessIntakeTest, MeterReadingThroughTheDefaultTransform) {
  store_->Set(kMeterTopic, {.DeviceID = 17, .LocationID = 3, .DeviceType = "meter.main_elec"});
  ProcessConfig config = PassAllConfig();
  config.Profile = "raw";
  config.SiteId = "site1";
  auto process = initialised(config);
  deliver(*process, kMeterTopic, MeterMessage("W", 1234.5));
  process->FlushForTest();
  // The writer works in the background, so the storage may be read only once it is idle.
  ASSERT_TRUE(process->WaitWriterIdleForTest(5s));
  auto batches = storage_->Batches();
  // Init makes two batches, but the empty gen_default is not written.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].RetentionPolicy, "gen_raw");
  EXPECT_EQ(batches[0].Database, "db1");
  EXPECT_EQ(batches[0].Precision, "ns");
  ASSERT_EQ(batches[0].Points.size(), 1u);
  const storage::Point& p = batches[0].Points[0];
  EXPECT_EQ(p.Name(), "electricity_meter_power");
  EXPECT_EQ(p.Time(), kNow);
  EXPECT_EQ(p.Tags().at("dev_id"), "17");
  EXPECT_EQ(p.Tags().at("location_id"), "3");
  EXPECT_EQ(p.Tags().at("dev_type"), "meter.main_elec");
  EXPECT_EQ(p.Tags().at("domain"), "site1");
  EXPECT_EQ(p.Fields().at("value"), storage::FieldValue(1234.5));
}

TEST_F(ProcessIntakeTest, LogLinesOfDroppedMessages) {
  const brix::Result<std::vector<DataPoint>> kUnsupported =
      brix::Fail(brix::ErrorKind::NotSupported, "unsupported unit=V");
  const struct {
    std::string name;
    brix::Result<std::vector<DataPoint>> result;
    bool nilMessage = false;
    bool filteredOut = false;
    std::vector<std::string> lines;
  } kCases[] = {
      {"transform error",
       brix::Fail("boom"),
       false,
       false,
       {"warning <tsdb> func=tsdb.DefaultTransform msg=BRX - -> 2_0 meter_elec evt.meter.report "
        "1234.5 err: boom"}},
      {"unsupported is not logged", kUnsupported, false, false, {}},
      // Any transform says it in words: an error of no kind that says "unsupported" is not
      // logged either.
      {"a text that says unsupported", brix::Fail("value \"unsupported\" is not a number"),
       false, false, {}},
      {"no points",
       std::vector<DataPoint>{},
       false,
       false,
       {"warning <tsdb> func=tsdb.DefaultTransform returned empty array msg=BRX - -> 2_0 "
        "meter_elec evt.meter.report 1234.5"}},
      {"nil message",
       std::vector<DataPoint>{},
       true,
       false,
       {"warning <tsdb> Received nil msg topic=" + kMeterTopic +
        " addr={ j1 evt dev zw 1 meter_elec 2_0} "}},
      {"filtered out",
       std::vector<DataPoint>{},
       false,
       true,
       {"debug <tsdb> Msg=BRX - -> 2_0 meter_elec evt.meter.report 1234.5 filtered out"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessConfig config = PassAllConfig();
    // The message's service is meter_elec, so a filter on "x" drops it.
    if (c.filteredOut) config.Filters = {{{.ID = 1, .Service = "x", .IsAtomic = true}}};
    auto process = initialised(config, [&](auto&&...) { return c.result; });
    // Capturing starts after Init, which logs lines of its own that would break the exact
    // comparison below.
    LogCapture logs(brix::log::Level::Debug);
    deliver(*process, kMeterTopic, c.nilMessage ? nullptr : MeterMessage());
    EXPECT_EQ(logs.Lines(), c.lines);
  }
}

TEST_F(ProcessIntakeTest, TraceLinesOfAnAcceptedMessage) {
  auto process = initialised(PassAllConfig(), FixedTransform{"thermostat.evt.setpoint.report"});
  LogCapture logs(brix::log::Level::Trace);
  auto msg = MeterMessage();
  msg->Service.clear();
  deliver(*process, kMeterTopic, msg);
  auto lines = logs.Lines();
  // Guards the indexing below; further trace lines may follow the three that are checked.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "trace BRX - -> evt.meter.report 1234.5");
  // The store is empty in this test, and a failed lookup doesn't stop the message: the write comes
  // next.
  EXPECT_EQ(lines[1], "trace No metadata found");
  EXPECT_EQ(lines[2], "trace <tsdb> pID=7 Write 'thermostat.evt.setpoint.report' into gen_default");
}

// Starts at a value the handler never passes, so that a hook that was not called can be told from
// one called with 2.
std::atomic<int> faultStatus{-1};

// An exception from the transform must not leave onMessage: it is logged and turned into a call of
// the exit hook with status 2.
TEST_F(ProcessIntakeTest, FaultInTheHandlerEndsTheService) {
  // The hook replaces the real exit, which would end the test program.
  aggregation::SetFaultExitForTest([](int status) { faultStatus = status; });
  auto process =
      initialised(PassAllConfig(), [](auto&&...) -> brix::Result<std::vector<DataPoint>> {
        throw std::runtime_error("transform broke");
      });
  LogCapture logs(brix::log::Level::Error);
  deliver(*process, kMeterTopic, MeterMessage());
  // Takes the hook out before the checks, so that it doesn't stay in place for later tests.
  aggregation::SetFaultExitForTest(nullptr);
  EXPECT_EQ(faultStatus, 2);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"error panic in OnMessage: transform broke"});
}

}  // namespace
}  // namespace skelmor::pipeline
