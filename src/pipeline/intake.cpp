/*
 * Takes one bus message through filtering, metadata lookup and transform, then sends each
 * resulting point either to the write batches or to the aggregator. Handle drives these steps in
 * order and stops at the first that yields nothing, counting filtered messages and transform
 * errors. The filters, the transform and both destinations see the same site domain and the same
 * receive time. The methods are const and keep no state of their own between messages; what
 * changes lives in the counters, batches and aggregator they refer to.
 */
#include "pipeline/intake.hpp"

#include <algorithm>
#include <array>

#include "brixlib/log.hpp"
#include "brixlib/value_text.hpp"
#include "storage/mapping.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;

constexpr std::string_view kProfileRaw = "raw";

constexpr std::array<std::string_view, 2> kHourlyDeviceTypes = {"meter.main_elec",
                                                                "chargepoint.car_charger"};
constexpr std::array<std::string_view, 4> kHourlyModels = {
    "Tibber - Tibber - Tibber Pulse", "zb - Develco Products A/S - EMIZB-132",
    "zb - frient A/S - EMIZB-132", "zb - Eva - Meter Reader"};
constexpr std::array<std::string_view, 3> kNotHourlyModels = {
    "Zaptec - Zaptec - Zaptec Pro/Home", "zw_345_7_84", "zb - BITUO TECHNIK - SPM02X001"};
constexpr std::string_view kNotHourlyModelSuffix = "Norhaven - Charge";

template <std::size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Strips spaces only, not tabs or line ends. Text made of spaces alone gives an empty view, and
// the result points into the caller's text.
std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The line that names a message in the trace and in warnings.
std::string traceText(const brix::Address& address, const brix::BrixMessage& message) {
  if (!message.Service.empty()) {
    return std::string(trimBlanks(fmt::format("BRX {} -> {} {} {} {}", message.Source,
                                              address.ServiceAddress, message.Service,
                                              message.Interface, brix::ValueText(message.Value))));
  }
  return std::string(trimBlanks(fmt::format("BRX {} -> {} {}", message.Source, message.Interface,
                                            brix::ValueText(message.Value))));
}

// The address in its default text form: its fields in order, blank-separated, in braces.
std::string addressText(const brix::Address& a) {
  return fmt::format("{{{} {} {} {} {} {} {} {}}}", a.GlobalPrefix, a.PayloadType, a.MsgType,
                     a.ResourceType, a.ResourceName, a.ResourceAddress, a.ServiceName,
                     a.ServiceAddress);
}

}  // namespace

// The exceptions win over both lists: a "chargepoint.car_charger" whose model ends in "Norhaven -
// Charge" gives false although its type matches.
bool IsHourlyAccumulated(std::string_view deviceType, std::string_view deviceModel) {
  return (isOneOf(deviceType, kHourlyDeviceTypes) || isOneOf(deviceModel, kHourlyModels)) &&
         !isOneOf(deviceModel, kNotHourlyModels) && !deviceModel.ends_with(kNotHourlyModelSuffix);
}

void Intake::Handle(std::string_view topic, const brix::Address& address,
                    const brix::BrixMessagePtr& messagePtr, const ProcessConfig& record,
                    metadata::MetadataStore* store) const {
  if (!messagePtr) {
    log::Warn("<tsdb> Received nil msg topic={} addr={} ", topic, addressText(address));
    return;
  }
  const brix::BrixMessage& message = *messagePtr;
  // The trace text is built only for a line that is written.
  if (log::Enabled(log::Level::Trace)) log::Trace("{}", traceText(address, message));

  // The address is copied only when the record's site ID has to replace its prefix. The copy lives
  // in withSite until the end of the call, so the pointer and the domain view taken from it stay
  // valid.
  const brix::Address* effective = &address;
  std::optional<brix::Address> withSite;
  if (!record.SiteId.empty() && address.GlobalPrefix != record.SiteId) {
    withSite = address;
    withSite->GlobalPrefix = record.SiteId;
    effective = &*withSite;
  }
  const std::string_view domain = effective->GlobalPrefix;

  // Filters compare against the replaced prefix, so a Domain filter has to name the record's site
  // ID when one is set.
  if (!Passes(topic, message, domain, 0, record)) {
    parts_.counters.CountFilteredOut();
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("<tsdb> Msg={} filtered out", traceText(address, message));
    }
    return;
  }

  // Read once per message, so all points made from it share one time.
  const brix::TimePoint now = parts_.now();
  MsgContext context{.measurementName = message.Service + "." + message.Interface, .time = now};
  if (store) {
    // The lookup uses the topic, not the address with the replaced prefix. Without a hit the
    // message is still handled, just with no metadata in the context.
    if (auto found = store->GetMetadataByAddress(topic)) {
      context.metadata = std::move(*found);
    } else {
      log::Trace("No metadata found");
    }
  } else {
    log::Trace("No metadata found");
  }

  auto points = parts_.transform(context, topic, *effective, message, domain);
  if (!points) {
    parts_.counters.CountTransformError();
    // An unsupported message still counts as a transform error but causes no warning, as it says
    // nothing about a fault in the transform.
    if (!IsUnsupportedMessage(points.error())) {
      log::Warn("<tsdb> func={} msg={} err: {}", parts_.transformName, traceText(address, message),
                points.error());
    }
    return;
  }
  if (points->empty()) {
    log::Warn("<tsdb> func={} returned empty array msg={}", parts_.transformName,
              traceText(address, message));
    return;
  }
  for (DataPoint& point : *points) route(std::move(point), record, message, context, now);
}

// Takes the point by value so its parts can be moved on. The high-frequency test comes first: any
// other measurement goes straight to the batches whatever the profile, and the "raw" profile sends
// the high-frequency ones there too.
void Intake::route(DataPoint point, const ProcessConfig& record, const brix::BrixMessage& message,
                   const MsgContext& context, brix::TimePoint now) const {
  if (!storage::IsHighFrequencyData(point.MeasurementName) || record.Profile == kProfileRaw) {
    // Write, with the record this message is handled by.
    parts_.batches.Append(
        storage::ResolveWriteRetentionPolicyName(point.MeasurementName, record.Profile),
        point.MeasurementName, std::move(point.Point), record.InfluxDB, record.BatchMaxSize);
    return;
  }
  // Views into the context's metadata, which outlives this call. Without metadata both stay empty
  // and the reading does not count as hourly accumulated.
  std::string_view type, model;
  if (context.metadata) {
    type = context.metadata->DeviceType;
    model = context.metadata->DeviceModel;
  }
  aggregation::DataPoint reading{
      .MeasurementName = std::move(point.MeasurementName),
      .SeriesID = std::move(point.SeriesID),
      .Tags = point.Point.Tags(),
      .Fields = point.Point.Fields(),
      .AggregationFunc = point.AggregationFunc,
      .Value = std::move(point.AggregationValue),
      .Time = now,
      .Profile = {.HourlyAccumulatedValue = IsHourlyAccumulated(type, model)}};
  // A reading that took a little while to arrive keeps its own time.
  const brix::TimePoint created = message.GetCreationTime();
  // With now at 12:00:00, a creation time of 11:58:30 (90 s old) is kept, while 11:58:00 (exactly
  // 120 s) is not. A missing or future creation time also leaves the receive time in place.
  if (created != brix::kZeroTime && created < now && now - created < kCreationTimeWindow) {
    reading.Time = created;
  }
  parts_.aggregator.AddDataPoint(std::move(reading));
}

bool Intake::Passes(std::string_view topic, const brix::BrixMessage& message,
                    std::string_view domain, IDt filterID, const ProcessConfig& record) const {
  // Checked ahead of the filters, so not even a negated filter can let the service's own messages
  // in.
  if (message.Service == kOwnServiceName) return false;
  if (!record.Filters) return false;
  auto verdict = evaluateFilters(topic, message, domain, filterID, *record.Filters, 0);
  return verdict.value_or(false);
}

// Finds the first filter that matches the wanted ID and combines its verdict with the linked
// filter's by recursion. Later matching filters are not consulted, so the order of the list
// matters.
std::optional<bool> Intake::evaluateFilters(std::string_view topic,
                                            const brix::BrixMessage& message,
                                            std::string_view domain, IDt filterID,
                                            const std::vector<Filter>& filters,
                                            std::size_t depth) const {
  // A chain of links longer than the list must visit some filter twice.
  if (depth > filters.size()) {
    log::Error("<tsdb> Linked filters of process ID={} form a cycle at filter ID={}, msg dropped",
               parts_.processID, filterID);
    return std::nullopt;
  }
  for (const Filter& f : filters) {
    if (!((f.IsAtomic && filterID == 0) || f.ID == filterID)) continue;
    // Each empty condition matches everything, so a filter with no condition set accepts the
    // message, or rejects it when negated.
    bool result = f.Topic.empty() || topic == f.Topic;
    if (!f.Domain.empty()) result = result && domain == f.Domain;
    if (!f.MsgType.empty()) result = result && message.Interface == f.MsgType;
    if (!f.Service.empty()) result = result && message.Service == f.Service;
    // Negation turns only this filter's own verdict, before the linked one is combined with it.
    if (f.Negation) result = !result;
    if (f.LinkedFilterID == 0) return result;
    // Evaluated even when the own verdict already settles an "or" or "and", so a cycle further
    // down drops the message in every case.
    auto linked = evaluateFilters(topic, message, domain, f.LinkedFilterID, filters, depth + 1);
    if (!linked) return std::nullopt;
    if (f.LinkedFilterBooleanOperation == "or") return result || *linked;
    if (f.LinkedFilterBooleanOperation == "and") return result && *linked;
    // With another operation text the linked verdict is ignored and the filter's own one stands.
    return result;
  }
  // No filter matched. For a missing link this makes an "and" false and leaves an "or" to the
  // other side.
  return false;
}

}  // namespace skelmor::pipeline
