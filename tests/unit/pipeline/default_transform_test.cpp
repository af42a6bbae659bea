/*
 * Sends single messages through DefaultTransform and compares the returned points, error texts and
 * log lines with expected ones. Case rows feed run(), which builds a message and context around
 * one fixed topic and time, and the loop after the table checks each returned DataPoint, in order,
 * against the row's expected points. The three remaining tests capture the log to pin when a line
 * is written: for an energy reading that changes, for a value that fails to convert, and once per
 * device when several threads report together. The energy tests rely on state that outlives a
 * call, so they use device ids absent from the table and prime them before reading the log.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pipeline/transform.hpp"
#include "support/log_capture.hpp"

namespace skelmor::pipeline {
namespace {

using namespace std::chrono_literals;
using metadata::ServiceMetaRec;
using storage::FieldMap;
using storage::FieldValue;
using storage::TagMap;

// Each row is sent on this one topic, so its sv: part stays meter_elec even where the row names
// another service. A service tag such as sensor_power or chargepoint can therefore only come from
// the message, not from the topic.
const std::string kTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
// sys_days counts in UTC, so this is 10:00 UTC on 1 May 2024 whatever time zone the machine is set
// to. A fixed moment lets the loop compare the time of each point exactly.
const brix::TimePoint kTime = std::chrono::sys_days{std::chrono::May / 1 / 2024} + 10h;
// The numbers reappear as decimal text in the expected tags, and device id 17 is also the key in
// the series IDs, as in "electricity_meter_power;17;import".
const ServiceMetaRec kMeta{.DeviceID = 17, .LocationID = 3, .DeviceType = "meter.main_elec"};
// Metadata that is present but has device id 0. The row using it expects the tags to be written
// all the same, with "0" as text, while the series ID falls back to the topic as if there were no
// metadata.
const ServiceMetaRec kMetaDevice0{.DeviceID = 0, .LocationID = 0, .DeviceType = "none"};

// The tags of a point from device 17 in domain site1; empty-valued tags are never stored.
const TagMap kMetaTags{{"location_id", "3"},
                       {"dev_id", "17"},
                       {"dev_type", "meter.main_elec"},
                       {"topic", kTopic},
                       {"domain", "site1"}};
// What is left when a message comes without metadata: the location and device tags are absent
// altogether, not stored as empty or "0".
const TagMap kBareTags{{"topic", kTopic}, {"domain", "site1"}};

// The tags are taken by value, so the shared constants stay as they are for the other rows. A key
// that is already there gets the new value, and a new key is added.
TagMap with(TagMap tags, std::initializer_list<std::pair<const std::string, std::string>> extra) {
  for (const auto& [k, v] : extra) tags[k] = v;
  return tags;
}

// The loop compares these members one by one with a DataPoint. The measurement is checked in two
// places, since the DataPoint carries the name itself and so does the Point inside it.
struct ExpectedPoint {
  std::string measurement;
  std::string seriesID;
  // Compared with AggregationFunc. The rows expect 5 for the sampled energy points and 2 for the
  // others.
  std::uint8_t code;
  TagMap tags;
  FieldMap fields;
};

// The table fills this struct by position, so the order of the members is part of each row: a
// member inserted in the middle would shift the values after it. Rows that expect an error stop
// after the error text and leave the points empty.
struct Case {
  std::string name;
  std::string service, type, valueType;
  brix::Value value;
  std::optional<brix::Props> props;
  // The default serves the designated initialisers further down, which leave the metadata out. A
  // row passes std::nullopt to stand for a message whose device has no metadata.
  std::optional<ServiceMetaRec> meta = kMeta;
  std::string domain = "site1";
  std::string error;  // expected error text; empty for success
  // An empty list together with an empty error is a case of its own: the transform succeeds and
  // has nothing to store, as for a report that holds only "last_e_import".
  std::vector<ExpectedPoint> points;
};

// Turns a row into one call of the transform. It reads only the input members, so a Case built
// without expectations can be used as well. The "-" given as Source comes back as the "src" field
// of the points that have one.
brix::Result<std::vector<DataPoint>> run(const Case& c) {
  brix::BrixMessage msg{.Interface = c.type,
                        .Service = c.service,
                        .ValueType = c.valueType,
                        .Value = c.value,
                        .Properties = c.props,
                        .Source = "-"};
  // Service and type joined by a dot form the name that set points and generic values are stored
  // under, for example "sensor_temp.evt.sensor.report". Power, energy and current readings are
  // expected under the fixed names below instead.
  MsgContext ctx{.measurementName = c.service + "." + c.type, .time = kTime, .metadata = c.meta};
  auto address = brix::NewAddressFromString(kTopic);
  EXPECT_TRUE(address.has_value());
  return DefaultTransform(ctx, kTopic, *address, msg, c.domain);
}

using Units = brix::Props;
using FloatMap = std::map<std::string, double>;
using StrMap = std::map<std::string, std::string>;
const std::string kPower = "electricity_meter_power";
const std::string kEnergy = "electricity_meter_energy";
// An energy total gives two points with the same value, one under kEnergy with code 2 and one
// under this name with code 5. A single reading returns the sampled point first, whereas an
// extended report returns it second.
const std::string kSampled = "electricity_meter_energy_sampled";
// The currents of an extended report share this measurement. Only the series ID takes the map key,
// as in "electricity_meter_current_i1;17;import", so that the phases do not fall into one series.
const std::string kCurrent = "electricity_meter_current";

// The series IDs come in two shapes that must not be unified by accident. A single power, energy
// or current reading repeats the name,
// "electricity_meter_power;electricity_meter_power;17;import", while an extended report has it
// once, "electricity_meter_power;17;import". The sampled point of a single reading also has it
// once.
TEST(DefaultTransform, Cases) {
  // Direction is part of both the tags and the series ID, so import and export of one meter stay
  // separate. Single readings and currents are expected as import. A phase tag is added for "i1"
  // and "i2" but not for the plain "i".
  const TagMap meterImport = with(kMetaTags, {{"service", "meter_elec"}, {"dir", "import"}});
  const TagMap meterExport = with(kMetaTags, {{"service", "meter_elec"}, {"dir", "export"}});
  // The only field left when a message is stored without a usable value, as for a float without a
  // unit, an int type that holds text, or the value type "_skip_".
  const FieldMap src{{"src", "-"}};
  // Fields of a point made from a single value with a unit. The unit is the stored one, not the
  // sent one: 1.2 with "kW" is expected as 1200 with "W".
  auto reading = [](double v, const char* unit) {
    return FieldMap{{"src", "-"}, {"value", v}, {"unit", unit}};
  };
  // Points of an extended report have no "src" field, which is why they need a helper of their
  // own. The unit is not sent with such a report but follows from the key: "kWh" for energy, "W"
  // for power and "A" for currents.
  auto report = [](double v, const char* unit) { return FieldMap{{"value", v}, {"unit", unit}}; };

  // The power limit applies after conversion to watts and includes the limit itself: 30000 W is
  // stored, 30000.5 W is refused, and 31 kW is refused as 31000 W. In an extended report one power
  // above it refuses the whole report, including a valid energy total. The order of extended
  // points is fixed and not that of the map, where "e_export" sorts before "e_import": energy
  // import, energy export, power import, power export, then currents.
  const Case kCases[] = {
      // Meter readings.
      {"kW is stored in W",
       "meter_elec",
       "evt.meter.report",
       "float",
       1.2,
       Units{{"unit", "kW"}},
       kMeta,
       "site1",
       "",
       {{kPower, "electricity_meter_power;electricity_meter_power;17;import", 2, meterImport,
         reading(1200, "W")}}},
      {"31 kW is too much", "meter_elec", "evt.meter.report", "float", 31.0, Units{{"unit", "kW"}},
       kMeta, "site1", "31000 W is too much"},
      {"30000 W is the limit",
       "sensor_power",
       "evt.sensor.report",
       "float",
       30000.0,
       Units{{"unit", "W"}},
       kMeta,
       "site1",
       "",
       {{kPower, "electricity_meter_power;electricity_meter_power;17;import", 2,
         with(kMetaTags, {{"service", "sensor_power"}, {"dir", "import"}}), reading(30000, "W")}}},
      {"above 30000 W", "sensor_power", "evt.meter.report", "float", 30000.5, Units{{"unit", "W"}},
       kMeta, "site1", "30000.5 W is too much"},
      {"kWh gives the sampled point first, keyed by topic without metadata",
       "meter_elec",
       "evt.meter.report",
       "float",
       1234.0,
       Units{{"unit", "kWh"}},
       std::nullopt,
       "site1",
       "",
       {{kSampled, kSampled + ";" + kTopic + ";import", 5,
         with(kBareTags, {{"service", "meter_elec"}, {"dir", "import"}}), reading(1234, "kWh")},
        {kEnergy, kEnergy + ";" + kEnergy + ";" + kTopic + ";import", 2,
         with(kBareTags, {{"service", "meter_elec"}, {"dir", "import"}}), reading(1234, "kWh")}}},
      {"current in A",
       "chargepoint",
       "evt.meter.report",
       "float",
       16.0,
       Units{{"unit", "A"}},
       kMeta,
       "site1",
       "",
       {{kCurrent, "electricity_meter_current;electricity_meter_current;17;import", 2,
         with(kMetaTags, {{"service", "chargepoint"}, {"dir", "import"}}), reading(16, "A")}}},
      {"unsupported unit", "meter_elec", "evt.meter.report", "float", 230.0, Units{{"unit", "V"}},
       kMeta, "site1", "unsupported unit=V"},
      {"unit missing", "meter_elec", "evt.meter.report", "float", 230.0, std::nullopt, kMeta,
       "site1", "unit property is missing"},
      {"reading that is not a float", "meter_elec", "evt.meter.report", "int", 5L,
       Units{{"unit", "W"}}, kMeta, "site1", "invalid value=5 type=float64 exp=int"},
      // Extended meter report.
      {"extended report",
       "meter_elec",
       "evt.meter_ext.report",
       "float_map",
       FloatMap{{"e_import", 10}, {"p_import", 500}, {"i1", 2.5}},
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{kEnergy, "electricity_meter_energy;17;import", 2, meterImport, report(10, "kWh")},
        {kSampled, "electricity_meter_energy_sampled;17;import", 5, meterImport, report(10, "kWh")},
        {kPower, "electricity_meter_power;17;import", 2, meterImport, report(500, "W")},
        {kCurrent, "electricity_meter_current_i1;17;import", 2,
         with(meterImport, {{"phase", "i1"}}), report(2.5, "A")}}},
      {"extended report order and per-point tags",
       "meter_elec",
       "evt.meter_ext.report",
       "float_map",
       FloatMap{
           {"e_import", 1}, {"e_export", 2}, {"p_import", 3}, {"p_export", 4}, {"i", 5}, {"i2", 6}},
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{kEnergy, "electricity_meter_energy;17;import", 2, meterImport, report(1, "kWh")},
        {kSampled, "electricity_meter_energy_sampled;17;import", 5, meterImport, report(1, "kWh")},
        {kEnergy, "electricity_meter_energy;17;export", 2, meterExport, report(2, "kWh")},
        {kSampled, "electricity_meter_energy_sampled;17;export", 5, meterExport, report(2, "kWh")},
        {kPower, "electricity_meter_power;17;import", 2, meterImport, report(3, "W")},
        {kPower, "electricity_meter_power;17;export", 2, meterExport, report(4, "W")},
        {kCurrent, "electricity_meter_current_i;17;import", 2, meterImport, report(5, "A")},
        {kCurrent, "electricity_meter_current_i2;17;import", 2,
         with(meterImport, {{"phase", "i2"}}), report(6, "A")}}},
      {"extended report of currents only", "meter_elec", "evt.meter_ext.report", "float_map",
       FloatMap{{"i1", 2.5}}, std::nullopt, kMeta, "site1", "unsupported measurements=map[i1:2.5]"},
      {"extended report of a last total only",
       "meter_elec",
       "evt.meter_ext.report",
       "float_map",
       FloatMap{{"last_e_import", 10}},
       std::nullopt,
       kMeta,
       "site1",
       "",
       {}},
      {"extended report with too much power", "meter_elec", "evt.meter_ext.report", "float_map",
       FloatMap{{"e_import", 1}, {"p_export", 30001}}, std::nullopt, kMeta, "site1",
       "value is too big"},
      // Set points.
      {"set point with defaults",
       "thermostat",
       "cmd.setpoint.set",
       "str_map",
       StrMap{{"temp", "21.5"}},
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"thermostat.cmd.setpoint.set", "thermostat.cmd.setpoint.set;17", 2, kMetaTags,
         FieldMap{{"src", "-"}, {"value", 21.5}, {"type", "heat"}, {"unit", "C"}}}}},
      {"set point report with its own unit and type",
       "thermostat",
       "cmd.setpoint.report",
       "str_map",
       StrMap{{"temp", "70"}, {"unit", "F"}, {"type", "cool"}},
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"thermostat.cmd.setpoint.report", "thermostat.cmd.setpoint.report;17", 2, kMetaTags,
         FieldMap{{"src", "-"}, {"value", 70.0}, {"type", "cool"}, {"unit", "F"}}}}},
      {"set point without temp", "thermostat", "cmd.setpoint.set", "str_map", StrMap{{"unit", "C"}},
       std::nullopt, kMeta, "site1", "temp is in wrong format map[unit:C]"},
      {"set point with a temp that is no number", "thermostat", "cmd.setpoint.set", "str_map",
       StrMap{{"temp", "warm"}}, std::nullopt, kMeta, "site1", "parsing \"warm\": invalid syntax"},
      // Generic values.
      {"temperature sensor",
       "sensor_temp",
       "evt.sensor.report",
       "float",
       21.3,
       Units{{"unit", "C"}},
       kMeta,
       "site1",
       "",
       {{"sensor_temp.evt.sensor.report", "sensor_temp.evt.sensor.report;17", 2, kMetaTags,
         reading(21.3, "C")}}},
      {"float without unit keeps only src",
       "sensor_temp",
       "evt.sensor.report",
       "float",
       21.3,
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"sensor_temp.evt.sensor.report", "sensor_temp.evt.sensor.report;17", 2, kMetaTags, src}}},
      {"bool",
       "sensor_presence",
       "evt.presence.report",
       "bool",
       true,
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"sensor_presence.evt.presence.report", "sensor_presence.evt.presence.report;17", 2,
         kMetaTags, FieldMap{{"src", "-"}, {"value", true}}}}},
      {"int",
       "sensor_lumin",
       "evt.sensor.report",
       "int",
       5LL,
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"sensor_lumin.evt.sensor.report", "sensor_lumin.evt.sensor.report;17", 2, kMetaTags,
         FieldMap{{"src", "-"}, {"value", std::int64_t{5}}}}}},
      {"int type holding text is stored without value",
       "sensor_lumin",
       "evt.sensor.report",
       "int",
       std::string("x"),
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"sensor_lumin.evt.sensor.report", "sensor_lumin.evt.sensor.report;17", 2, kMetaTags,
         src}}},
      {"null",
       "scene_ctrl",
       "evt.scene.report",
       "null",
       std::monostate{},
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"scene_ctrl.evt.scene.report", "scene_ctrl.evt.scene.report;17", 2, kMetaTags,
         FieldMap{{"src", "-"}, {"value", std::int64_t{0}}}}}},
      {"string",
       "out_bin_switch",
       "evt.state.report",
       "string",
       std::string("on"),
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"out_bin_switch.evt.state.report", "out_bin_switch.evt.state.report;17", 2, kMetaTags,
         FieldMap{{"src", "-"}, {"value", "on"}}}}},
      {"object",
       "dev_sys",
       "evt.config.report",
       "object",
       std::monostate{},
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"dev_sys.evt.config.report", "dev_sys.evt.config.report;17", 2, kMetaTags,
         FieldMap{{"src", "-"}, {"value", "object"}}}}},
      {"_skip_",
       "dev_sys",
       "evt.ping.report",
       "_skip_",
       1.0,
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"dev_sys.evt.ping.report", "dev_sys.evt.ping.report;17", 2, kMetaTags, src}}},
      {"no value type", "dev_sys", "evt.ping.report", "", 1.0, std::nullopt, kMeta, "site1",
       "value type is not defined"},
      {"list stored as JSON text",
       "dev_sys",
       "evt.list.report",
       "str_array",
       std::vector<std::string>{"a", "b\"c"},
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"dev_sys.evt.list.report", "dev_sys.evt.list.report;17", 2, kMetaTags,
         FieldMap{{"src", "-"}, {"value", R"(["a","b\"c"])"}}}}},
      {"map stored as JSON text",
       "dev_sys",
       "evt.map.report",
       "float_map",
       FloatMap{{"a", 1.5}, {"b", 2}},
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"dev_sys.evt.map.report", "dev_sys.evt.map.report;17", 2, kMetaTags,
         FieldMap{{"src", "-"}, {"value", R"({"a":1.5,"b":2.0})"}}}}},
      {"other type of a meter service",
       "meter_elec",
       "evt.state.report",
       "string",
       std::string("ok"),
       std::nullopt,
       kMeta,
       "site1",
       "",
       {{"meter_elec.evt.state.report", "meter_elec.evt.state.report;17", 2,
         with(kMetaTags, {{"service", "meter_elec"}}), FieldMap{{"src", "-"}, {"value", "ok"}}}}},
      // Device key and tags.
      {"device id 0 keys by topic",
       "sensor_temp",
       "evt.sensor.report",
       "float",
       20.5,
       Units{{"unit", "C"}},
       kMetaDevice0,
       "site1",
       "",
       {{"sensor_temp.evt.sensor.report", "sensor_temp.evt.sensor.report;" + kTopic, 2,
         TagMap{{"location_id", "0"},
                {"dev_id", "0"},
                {"dev_type", "none"},
                {"topic", kTopic},
                {"domain", "site1"}},
         reading(20.5, "C")}}},
      {"domain - gives no domain tag",
       "sensor_temp",
       "evt.sensor.report",
       "float",
       20.5,
       Units{{"unit", "C"}},
       std::nullopt,
       "-",
       "",
       {{"sensor_temp.evt.sensor.report", "sensor_temp.evt.sensor.report;" + kTopic, 2,
         TagMap{{"topic", kTopic}}, reading(20.5, "C")}}},
  };

  for (const Case& c : kCases) {
    // Adds the row's name to a failure message, as the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    auto points = run(c);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the test function, so the rows after this one are not run. It has
      // to come before error() is read, which requires a result without a value.
      ASSERT_FALSE(points.has_value());
      EXPECT_EQ(points.error().Text(), c.error);
      // Only what the transform does not handle is unsupported; other errors are logged.
      EXPECT_EQ(IsUnsupportedMessage(points.error()), c.error.starts_with("unsupported "));
      continue;
    }
    ASSERT_TRUE(points.has_value()) << points.error().Text();
    // The sizes must agree before the loop indexes both lists; a shorter result would otherwise be
    // read past its end.
    ASSERT_EQ(points->size(), c.points.size());
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      SCOPED_TRACE(i);
      const DataPoint& got = (*points)[i];
      const ExpectedPoint& want = c.points[i];
      EXPECT_EQ(got.MeasurementName, want.measurement);
      EXPECT_EQ(got.Point.Name(), want.measurement);
      EXPECT_EQ(got.SeriesID, want.seriesID);
      EXPECT_EQ(got.AggregationFunc, want.code);
      // The whole maps are compared, so a tag too many fails just like a missing one. The row with
      // domain "-" depends on this to show that no domain tag was added.
      EXPECT_EQ(got.Point.Tags(), want.tags);
      EXPECT_EQ(got.Point.Fields(), want.fields);
      EXPECT_EQ(got.Point.Time(), kTime);
      // The value handed on for aggregation must equal the "value" field after conversion, for
      // example 1200 and not 1.2. A point without that field must have no aggregation value at
      // all, rather than a zero.
      auto value = want.fields.find("value");
      EXPECT_EQ(got.AggregationValue, value == want.fields.end() ? std::optional<FieldValue>()
                                                                 : std::optional(value->second));
    }
  }
}

// Builds the input for the log tests. Domain, error and points keep their defaults, and the
// callers check only that the run succeeded and what it logged.
Case energyReading(double kWh, std::optional<ServiceMetaRec> meta) {
  return Case{.name = "energy",
              .service = "meter_elec",
              .type = "evt.meter.report",
              .valueType = "float",
              .value = kWh,
              .props = Units{{"unit", "kWh"}},
              .meta = std::move(meta)};
}

// The last lines are kept for the whole process, so each test first primes the devices it uses
// with a known reading and then forgets what that logged.
TEST(DefaultTransform, EnergyDebugLineOnlyWhenTheReadingChanges) {
  // The energy line is written at debug level, so a capture starting at a higher level would see
  // nothing.
  skelmor::testing::LogCapture logs(brix::log::Level::Debug);
  ServiceMetaRec device = kMeta;
  // The two ids show how the bracket is laid out: 9 is padded to three places as "[  9]", while
  // 4711 is longer than that and is written in full.
  device.DeviceID = 4711;
  ServiceMetaRec shortKey = kMeta;
  shortKey.DeviceID = 9;
  // Priming with 1234.0 also prepares the end of the loop below, which returns to this very
  // reading and must log it again.
  ASSERT_TRUE(run(energyReading(1234.0, device)).has_value());
  ASSERT_TRUE(run(energyReading(1.0, shortKey)).has_value());
  logs.Clear();

  // The first 1250.0 differs from the primed 1234.0 and is logged, and its repeat is not. 1250.04
  // also prints as 1250.0 with one decimal and adds no line, so a change too small to show does
  // not count. 1234.0 is logged again, because only the latest line of the device matters and not
  // the earlier ones.
  for (double kWh : {1250.0, 1250.0, 1250.04, 1234.0}) {
    ASSERT_TRUE(run(energyReading(kWh, device)).has_value());
  }
  // 3.25 is exact in binary and lies halfway between two decimals, so it is rounded to the even
  // digit and appears as 3.2. The number is padded to six places, the width of "1250.0".
  ASSERT_TRUE(run(energyReading(3.25, shortKey)).has_value());
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"debug [4711] Energy 1250.0 meter.main_elec",
                                                    "debug [4711] Energy 1234.0 meter.main_elec",
                                                    "debug [  9] Energy    3.2 meter.main_elec"}));
}

TEST(DefaultTransform, ConversionErrorIsLoggedAndUnsupportedUnitIsNot) {
  // Captured from Trace so that the check for an empty log at the end covers more than error
  // lines.
  skelmor::testing::LogCapture logs(brix::log::Level::Trace);
  // Text under the value type "int" does not fail the message: the run succeeds, and the failed
  // conversion shows up as exactly one error line.
  Case wrongInt{.name = "int",
                .service = "sensor_lumin",
                .type = "evt.sensor.report",
                .valueType = "int",
                .value = std::string("x")};
  ASSERT_TRUE(run(wrongInt).has_value());
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"error int error:invalid value=x type=int exp=string"});

  // Drops the conversion error, so that the second half judges only what the unsupported unit
  // writes.
  logs.Clear();
  Case volts{.name = "V",
             .service = "meter_elec",
             .type = "evt.meter.report",
             .valueType = "float",
             .value = 230.0,
             .props = Units{{"unit", "V"}}};
  // An unsupported unit is reported through the returned error alone. Logging it here as well
  // would make the final check fail.
  ASSERT_FALSE(run(volts).has_value());
  EXPECT_TRUE(logs.Lines().empty());
}

// Each of four threads sends the same reading 200 times for its own device. Of the 800 runs only
// the first one per device may log, which holds only if comparing with the last line and replacing
// it are not disturbed by the other threads.
TEST(DefaultTransform, ConcurrentEnergyReadingsLogEachDeviceOnce) {
  skelmor::testing::LogCapture logs(brix::log::Level::Debug);
  auto meta = [](long device) {
    ServiceMetaRec m = kMeta;
    m.DeviceID = device;
    return m;
  };
  // Priming with 41.0 makes 42.0 a change for each device, even if this test has already run in
  // the same process and left 42.0 behind.
  for (long device = 100; device < 104; ++device)
    ASSERT_TRUE(run(energyReading(41.0, meta(device))).has_value());
  logs.Clear();
  std::vector<std::jthread> threads;
  for (long device = 100; device < 104; ++device) {
    // The device is captured by value because the loop variable moves on while the thread runs.
    // The lambda "meta" may be captured by reference, since it outlives the threads.
    threads.emplace_back([device, &meta] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(run(energyReading(42.0, meta(device))).has_value());
    });
  }
  // Destroying a jthread joins it, so this waits for all four threads. The log must not be counted
  // before that.
  threads.clear();
  // The total rules out additional lines of any wording, and the loop below then ties one line to
  // each device.
  EXPECT_EQ(logs.Lines().size(), 4u);
  for (int device = 100; device < 104; ++device) {
    EXPECT_EQ(logs.Count(fmt::format("[{}] Energy   42.0", device)), 1u) << device;
  }
}

}  // namespace
}  // namespace skelmor::pipeline
