/*
 * Turns a decoded message into data points ready for storage and aggregation. DefaultTransform
 * builds the default tags and a device key, then picks a path by service and interface: set point,
 * meter reading, extended meter report or generic value. The first, second and last fill shared
 * tags and fields from which one closing point is made, while the extended report builds its own
 * points and returns them directly. Every point is made by newDataPoint, which pairs the storage
 * point with its series ID and aggregation. The only state kept between messages is the last
 * energy debug line per device key.
 */
#include "pipeline/transform.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "brixlib/log.hpp"
#include "brixlib/value_text.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;
using storage::FieldMap;
using storage::FieldValue;
using storage::TagMap;

// An upper bound only: 30000 W itself passes, 30001 W is refused, and negative power is not
// checked.
constexpr double kMaxPowerWatts = 30000;
constexpr std::string_view kPower = "electricity_meter_power";
constexpr std::string_view kEnergy = "electricity_meter_energy";
constexpr std::string_view kEnergySampled = "electricity_meter_energy_sampled";
constexpr std::string_view kCurrent = "electricity_meter_current";
constexpr std::string_view kImport = "import";
constexpr std::string_view kExport = "export";

// The last energy debug line per device key, so that an unchanged reading is logged only once.
class LastEnergyLines {
 public:
  // True when `line` differs from the one last recorded for `deviceKey`; it becomes the last one.
  bool Replace(std::string_view deviceKey, std::string line) {
    std::lock_guard lock(mu_);
    // The line is passed as an lvalue, so the map gets a copy and the original is still there to
    // compare with and move from when the key already exists.
    auto [entry, inserted] = lines_.try_emplace(std::string(deviceKey), line);
    if (inserted) return true;
    if (entry->second == line) return false;
    entry->second = std::move(line);
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> lines_;  // guarded by mu_
};

// One instance serves all callers. A function-local static is created on first use, and the
// language makes that creation safe across threads.
LastEnergyLines& lastEnergyLines() {
  static LastEnergyLines lines;
  return lines;
}

// The result is a view into the message's own properties, so it must not outlive the message or a
// change to them. A message without properties gives the same empty result as one that lacks the
// key.
std::optional<std::string_view> property(const brix::BrixMessage& message, const std::string& key) {
  if (!message.Properties) return std::nullopt;
  auto found = message.Properties->find(key);
  if (found == message.Properties->end()) return std::nullopt;
  return std::string_view(found->second);
}

std::optional<FieldValue> valueField(const FieldMap& fields) {
  auto found = fields.find("value");
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

// Makes the storage point and wraps it with what the aggregator needs. The tags and fields are
// taken by value: callers pass a copy when they need them again and move them when they do not.
[[nodiscard]] brix::Result<DataPoint> newDataPoint(std::string_view measurement,
                                                   std::string seriesID, TagMap tags,
                                                   FieldMap fields, brix::TimePoint time,
                                                   std::uint8_t aggregation) {
  // The value is copied out before fields is moved into NewPoint below; read afterwards, it could
  // be gone. It stays empty when the message gave no "value" field.
  std::optional<FieldValue> value = valueField(fields);
  auto point =
      storage::NewPoint(std::string(measurement), std::move(tags), std::move(fields), time);
  if (!point) return std::unexpected(point.error());
  return DataPoint{.MeasurementName = std::string(measurement),
                   .SeriesID = std::move(seriesID),
                   .Point = std::move(*point),
                   .AggregationFunc = aggregation,
                   .AggregationValue = std::move(value)};
}

// A decimal floating-point text, with an optional leading "+".
[[nodiscard]] brix::Result<double> parseFloat(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is cut off here. The messages still
  // quote the full text.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return brix::Fail("parsing {:?}: value out of range", text);
  }
  // With the plus removed, "+-5" would parse as -5, so a minus after a plus is refused here. "++5"
  // already fails in from_chars, and "21.5C" fails because the parse stops before the end of the
  // text.
  bool doubleSign = digits.size() < text.size() && digits.starts_with('-');
  if (ec != std::errc() || end != digits.data() + digits.size() || doubleSign) {
    return brix::Fail("parsing {:?}: invalid syntax", text);
  }
  return value;
}

// A decoded message value as a field value; lists, maps and records become their JSON text.
std::optional<FieldValue> decodedValueField(const brix::Value& value) {
  using Json = nlohmann::ordered_json;
  // The replace handler puts a replacement character where a string holds invalid UTF-8; the
  // default handler would throw instead.
  auto jsonText = [](const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return std::visit(
      [&](const auto& held) -> std::optional<FieldValue> {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, double> ||
                             std::is_same_v<T, bool>) {
          return FieldValue(held);
        } else if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, long>) {
          return FieldValue(static_cast<std::int64_t>(held));
        } else if constexpr (std::is_same_v<T, unsigned long>) {
          // Field integers are signed 64-bit. A value up to 9223372036854775807 stays an integer,
          // and a larger one becomes a double, which keeps its size but may lose the lowest
          // digits.
          if (std::in_range<std::int64_t>(held)) return FieldValue(static_cast<std::int64_t>(held));
          return FieldValue(static_cast<double>(held));
        } else if constexpr (std::is_same_v<T, Json>) {
          return FieldValue(jsonText(held));
        } else {
          return FieldValue(jsonText(Json(held)));
        }
      },
      value);
}

// Fills the field "value" from the message by its value type. Conversion errors are logged and
// leave the value out; only a missing value type is an error.
[[nodiscard]] brix::Result<void> addGenericValue(const brix::BrixMessage& message,
                                                 FieldMap& fields) {
  const std::string& type = message.ValueType;
  if (type.empty()) return brix::Fail("value type is not defined");
  if (type == brix::kVTypeInt) {
    if (auto v = message.GetIntValue()) {
      fields["value"] = static_cast<std::int64_t>(*v);
    } else {
      log::Error("int error:{}", v.error());
    }
  } else if (type == brix::kVTypeBool) {
    if (auto v = message.GetBoolValue()) {
      fields["value"] = *v;
    } else {
      log::Error("bool error:{}", v.error());
    }
  } else if (type == brix::kVTypeNull) {
    // A null is stored as integer 0, so the point still has a value.
    fields["value"] = std::int64_t{0};
  } else if (type == brix::kVTypeFloat) {
    // A float without a "unit" property adds neither field and logs nothing. The caller still
    // makes a point from the remaining fields.
    if (auto unit = property(message, "unit")) {
      if (auto v = message.GetFloatValue()) {
        fields["value"] = *v;
        fields["unit"] = std::string(*unit);
      } else {
        log::Error("float error:{}", v.error());
      }
    }
  } else if (type == brix::kVTypeString) {
    if (auto v = message.GetStringValue()) {
      fields["value"] = std::move(*v);
    } else {
      log::Error("string error:{}", v.error());
    }
  } else if (type == brix::kVTypeObject) {
    // The content of an object is not stored, only this fixed word.
    fields["value"] = std::string("object");
  } else if (type != "_skip_") {
    // Any other type falls back to the decoded value, which may be empty and then adds no field.
    // "_skip_" leaves the value out on purpose, without an error.
    if (auto v = decodedValueField(message.Value)) fields["value"] = std::move(*v);
  }
  return {};
}

// Thermostat set point: the fields "value", "type" and "unit" from the value's map.
[[nodiscard]] brix::Result<void> addSetPoint(const brix::BrixMessage& message, FieldMap& fields) {
  auto value = message.GetStrMapValue();
  if (!value) return std::unexpected(value.error());
  auto temp = value->find("temp");
  if (temp == value->end())
    return brix::Fail("temp is in wrong format {}", brix::ValueText(*value));
  auto unit = value->find("unit");
  auto kind = value->find("type");
  auto celsius = parseFloat(temp->second);
  if (!celsius) return std::unexpected(celsius.error());
  // Fields are written only from here on, after the checks that can fail. A map with just temp
  // "21.5" gives value 21.5, type "heat" and unit "C".
  fields["value"] = *celsius;
  fields["type"] = kind == value->end() ? std::string("heat") : kind->second;
  fields["unit"] = unit == value->end() ? std::string("C") : unit->second;
  return {};
}

// Meter reading: fills the fields and the "dir" tag, names the measurement and the series key,
// and for an energy reading puts the sampled energy point into `points` first.
[[nodiscard]] brix::Result<void> addMeterReading(const MsgContext& context,
                                                 const brix::BrixMessage& message,
                                                 std::string_view deviceKey, TagMap& tags,
                                                 FieldMap& fields, std::vector<DataPoint>& points,
                                                 std::string_view& measurement,
                                                 std::string& seriesKey) {
  auto reading = message.GetFloatValue();
  if (!reading) return std::unexpected(reading.error());
  auto unit = property(message, "unit");
  if (!unit) return brix::Fail("unit property is missing");
  double value = *reading;
  fields["unit"] = std::string(*unit);
  // A single reading carries no direction of its own here, so it is tagged as import even when the
  // value is negative.
  tags["dir"] = kImport;
  if (*unit == "A") {
    measurement = kCurrent;
  } else if (*unit == "W" || *unit == "kW") {
    measurement = kPower;
    if (*unit == "kW") {
      // The value is scaled before the limit is checked, so both units share one bound: 2.5 kW is
      // stored as 2500 W, and 31 kW becomes 31000 W and is refused.
      value *= 1000;
      fields["unit"] = std::string("W");
    }
    if (value > kMaxPowerWatts) return brix::Fail("{} W is too much", brix::FloatText(value));
  } else if (*unit == "kWh") {
    measurement = kEnergy;
  } else {
    return brix::Fail(brix::ErrorKind::NotSupported, "unsupported unit={}", *unit);
  }
  fields["value"] = value;
  seriesKey = fmt::format("{};{};{}", measurement, deviceKey, kImport);

  if (measurement == kEnergy) {
    if (log::Enabled(log::Level::Debug)) {
      std::string line =
          fmt::format("[{:>3}] Energy {:6.1f} {}", deviceKey, value, tags["dev_type"]);
      // The line shows one decimal, so a change too small to alter the formatted text is not
      // logged again.
      if (lastEnergyLines().Replace(deviceKey, line)) log::Debug("{}", line);
    }
    // The tags and fields are copied, not moved, because the caller still builds the plain energy
    // point from them. Both must be complete by now, including "dir", "unit" and "value".
    auto sampled =
        newDataPoint(kEnergySampled, fmt::format("{};{};{}", kEnergySampled, deviceKey, kImport),
                     tags, fields, context.time, kAggregateDiff);
    if (!sampled) return std::unexpected(sampled.error());
    points.push_back(std::move(*sampled));
  }
  return {};
}

// Bundles what the report helpers share during one extendedMeterReport call. Its members are
// references and a view, so it must not outlive that call. The tags are changed in place, and what
// one helper sets is still there for the next.
struct ReportContext {
  const MsgContext& context;
  const std::map<std::string, double>& values;
  std::string_view deviceKey;
  TagMap& tags;
  std::vector<DataPoint>& points;
};

// The shared tags are copied into the point at this moment, so the caller has to set "dir" before
// the call.
[[nodiscard]] brix::Result<void> addReportPoint(ReportContext& r, std::string_view measurement,
                                                std::string seriesID, double value,
                                                std::string_view unit, std::uint8_t aggregation) {
  auto point = newDataPoint(measurement, std::move(seriesID), r.tags,
                            FieldMap{{"value", value}, {"unit", std::string(unit)}}, r.context.time,
                            aggregation);
  if (!point) return std::unexpected(point.error());
  r.points.push_back(std::move(*point));
  return {};
}

// The energy total of one direction ("e_import", "e_export"): the energy point and the sampled
// energy point.
[[nodiscard]] brix::Result<void> addReportEnergy(ReportContext& r, std::string_view dir) {
  auto found = r.values.find(fmt::format("e_{}", dir));
  // A direction absent from the report is not an error; it simply adds no point.
  if (found == r.values.end()) return {};
  r.tags["dir"] = dir;
  // One total yields two points with the same value: the plain one aggregated by kAggregateLast
  // and the sampled one by kAggregateDiff. For device key 12 and import the series are
  // "electricity_meter_energy;12;import" and "electricity_meter_energy_sampled;12;import".
  for (auto [measurement, aggregation] :
       {std::pair{kEnergy, kAggregateLast}, std::pair{kEnergySampled, kAggregateDiff}}) {
    auto added =
        addReportPoint(r, measurement, fmt::format("{};{};{}", measurement, r.deviceKey, dir),
                       found->second, "kWh", aggregation);
    if (!added) return added;
  }
  return {};
}

// Adds the power point of one direction, read from "p_import" or "p_export". A value above the
// limit is returned as an error, which makes extendedMeterReport give up the whole report,
// including energy points already gathered.
[[nodiscard]] brix::Result<void> addReportPower(ReportContext& r, std::string_view dir) {
  auto found = r.values.find(fmt::format("p_{}", dir));
  if (found == r.values.end()) return {};
  r.tags["dir"] = dir;
  if (found->second > kMaxPowerWatts) return brix::Fail("value is too big");
  return addReportPoint(r, kPower, fmt::format("{};{};{}", kPower, r.deviceKey, dir), found->second,
                        "W", kAggregateLast);
}

// The extended meter report: a map of totals, powers and currents, each its own point.
[[nodiscard]] brix::Result<std::vector<DataPoint>> extendedMeterReport(
    const MsgContext& context, std::string_view topic, const brix::BrixMessage& message,
    std::string_view domain, std::string_view deviceKey) {
  TagMap tags = getDefaultTags(context, topic, domain);
  tags["service"] = message.Service;
  auto values = message.GetFloatMapValue();
  if (!values) return std::unexpected(values.error());
  std::vector<DataPoint> points;
  ReportContext r{context, *values, deviceKey, tags, points};
  // Both helpers have the same signature, so they can be run from one list. Energy comes before
  // power, and import before export within each.
  for (auto add : {addReportEnergy, addReportPower}) {
    for (std::string_view dir : {kImport, kExport}) {
      auto added = add(r, dir);
      if (!added) return std::unexpected(added.error());
    }
  }

  static constexpr std::array<std::string_view, 6> kReportKeys = {
      "e_import", "e_export", "p_import", "p_export", "last_e_import", "last_e_export"};
  // The "last_e_" keys produce no points but count as known, so a report with only those succeeds
  // with an empty list. The current keys are not in the list: a report with nothing but "i1" is
  // refused.
  bool reported = std::any_of(kReportKeys.begin(), kReportKeys.end(), [&](std::string_view key) {
    return values->contains(std::string(key));
  });
  if (!reported) {
    return brix::Fail(brix::ErrorKind::NotSupported, "unsupported measurements={}",
                      brix::ValueText(*values));
  }
  // This comes last because it leaves "dir" and possibly "phase" in the shared tags, which energy
  // and power points must not inherit.
  saveCurrent(context, *values, tags, points, deviceKey);
  return points;
}

bool isMeterService(std::string_view service) {
  return service == "meter_elec" || service == "chargepoint" || service == "sensor_power";
}

}  // namespace

storage::TagMap getDefaultTags(const MsgContext& context, std::string_view topic,
                               std::string_view domain) {
  const auto& meta = context.metadata;
  // Without metadata the location, device and type tags are still present, as empty texts.
  // DefaultTransform relies on that when it looks at "dev_id".
  TagMap tags{{"location_id", meta ? std::to_string(meta->LocationID) : std::string()},
              {"service_id", std::string()},
              {"dev_id", meta ? std::to_string(meta->DeviceID) : std::string()},
              {"dev_type", meta ? meta->DeviceType : std::string()},
              {"topic", std::string(topic)}};
  // A domain of "-" means no domain tag at all, rather than an empty one.
  if (domain != "-") tags.emplace("domain", domain);
  return tags;
}

void saveCurrent(const MsgContext& context, const std::map<std::string, double>& values,
                 storage::TagMap& tags, std::vector<DataPoint>& points,
                 std::string_view deviceKey) {
  // "i" has to come first. The tags are shared between the calls and "phase" is never removed, so
  // after "i1" a point for "i" would wrongly carry a phase.
  for (std::string_view phase : {"i", "i1", "i2", "i3"}) {
    savePhaseCurrent(phase, context, values, tags, points, deviceKey);
  }
}

// Adds the current of one phase, if the report has it. The phase goes into the series ID and not
// into the measurement: "i1" of device key 12 gives series
// "electricity_meter_current_i1;12;import" under the measurement electricity_meter_current. A
// point that cannot be made is left out without failing the report.
void savePhaseCurrent(std::string_view phase, const MsgContext& context,
                      const std::map<std::string, double>& values, storage::TagMap& tags,
                      std::vector<DataPoint>& points, std::string_view deviceKey) {
  auto found = values.find(std::string(phase));
  if (found == values.end()) return;
  tags["dir"] = kImport;
  if (phase != "i") tags["phase"] = phase;
  auto point = newDataPoint(
      kCurrent, fmt::format("{}_{};{};{}", kCurrent, phase, deviceKey, kImport), tags,
      FieldMap{{"value", found->second}, {"unit", std::string("A")}}, context.time, kAggregateLast);
  if (point) points.push_back(std::move(*point));
}

brix::Result<std::vector<DataPoint>> DefaultTransform(const MsgContext& context,
                                                      std::string_view topic,
                                                      const brix::Address& /*address*/,
                                                      const brix::BrixMessage& message,
                                                      std::string_view domain) {
  TagMap tags = getDefaultTags(context, topic, domain);
  const std::string& devID = tags["dev_id"];
  // The topic stands in when the device ID is empty or "0"; otherwise such devices would all share
  // one series. The key is a copy, so it stays valid after tags is moved into the last point.
  std::string deviceKey(devID.empty() || devID == "0" ? topic : std::string_view(devID));
  FieldMap fields{{"src", message.Source}};

  std::vector<DataPoint> points;
  // This is the default name. addMeterReading replaces it with one of the constants above
  // according to the unit, and sets seriesKey along with it.
  std::string_view measurement = context.measurementName;
  std::string seriesKey;
  const std::string& service = message.Service;
  const std::string& type = message.Interface;
  if (service == "thermostat" && (type == "cmd.setpoint.set" || type == "cmd.setpoint.report")) {
    if (auto added = addSetPoint(message, fields); !added) return std::unexpected(added.error());
  } else if (isMeterService(service) &&
             (type == "evt.meter.report" || type == "evt.sensor.report")) {
    tags["service"] = service;
    auto added =
        addMeterReading(context, message, deviceKey, tags, fields, points, measurement, seriesKey);
    if (!added) return std::unexpected(added.error());
  } else if (isMeterService(service) && type == "evt.meter_ext.report") {
    // The tags and fields prepared here are not used on this path, so these points have no "src"
    // field.
    return extendedMeterReport(context, topic, message, domain, deviceKey);
  } else {
    // Other interfaces of a meter service keep the service tag but are stored as generic values.
    if (isMeterService(service)) tags["service"] = service;
    if (auto added = addGenericValue(message, fields); !added)
      return std::unexpected(added.error());
  }

  // seriesKey is empty except for meter readings, so a generic point of device key 12 gets its
  // measurement, a semicolon and 12. A meter key already begins with the measurement, which
  // therefore appears twice in the ID.
  std::string seriesID = fmt::format("{};{}", measurement,
                                     seriesKey.empty() ? std::string_view(deviceKey) : seriesKey);
  auto point = newDataPoint(measurement, std::move(seriesID), std::move(tags), std::move(fields),
                            context.time, kAggregateLast);
  if (!point) return std::unexpected(point.error());
  // For an energy reading the sampled point is already in the list, so this one follows it.
  points.push_back(std::move(*point));
  return points;
}

}  // namespace skelmor::pipeline
