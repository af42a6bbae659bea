// The transform: one accepted BRIX message in, the data points to store out.
//
// DefaultTransform knows the electricity meters in detail (power, current and energy readings in
// several units, and the extended meter report with import and export totals, power and phase
// currents, each as its own measurement with a "dir" tag) and thermostat set points. Every other
// message becomes one point named by the message's service and type whose field "value" holds the
// message value by its value type. Every point carries the device's identity as tags, taken from
// the device metadata when it is known.
//
// A value a point field cannot hold as it is (a list, a map, a record) is stored as its compact
// JSON text.
//
// Thread-safety: DefaultTransform may run on several delivery tasks at once. Its only shared
// state is the map of the last energy line logged per device, guarded by its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/address.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/time_text.hpp"
#include "storage/point.hpp"
#include "metadata/metadata_store.hpp"

namespace skelmor::pipeline {

// What the process knows about a message when it hands it to the transform.
struct MsgContext {
  std::string measurementName;  // service + "." + type; the meter branches use their own names
  brix::TimePoint time;         // reception time (UTC): the time stamp of every point made
  std::optional<metadata::ServiceMetaRec> metadata;  // device metadata of the message's topic
};

// Aggregation codes the transform hands to the aggregator.
inline constexpr std::uint8_t kAggregateLast = 2;
inline constexpr std::uint8_t kAggregateDiff = 5;

// One transformed measurement, ready for batching or aggregation.
struct DataPoint {
  std::string MeasurementName;  // decides the retention target and whether it is high-frequency
  std::string SeriesID;         // key of the series in the aggregator
  storage::Point Point;         // holds its own copies of the tags and fields
  std::uint8_t AggregationFunc = 0;                     // kAggregateLast or kAggregateDiff
  std::optional<storage::FieldValue> AggregationValue;  // the field "value"; absent without one
};

// A transform: the context, the topic, its parsed address, the message and the domain (the site
// id or the topic's global prefix). On error the message is dropped as a whole.
using Transform = std::function<brix::Result<std::vector<DataPoint>>(
    const MsgContext& context, std::string_view topic, const brix::Address& address,
    const brix::BrixMessage& message, std::string_view domain)>;

// Whether a transform's error says only that it does not handle this message ("unsupported
// unit=V"): the process drops such messages without a log line. DefaultTransform marks these
// errors NotSupported; a transform plugged in from elsewhere says so in its words, which is why
// the text counts too.
inline bool IsUnsupportedMessage(const brix::Error& error) {
  return error.Kind() == brix::ErrorKind::NotSupported ||
         error.Text().find("unsupported") != std::string::npos;
}

// The name the process logs for DefaultTransform.
inline constexpr std::string_view kDefaultTransformName = "tsdb.DefaultTransform";

[[nodiscard]] brix::Result<std::vector<DataPoint>> DefaultTransform(
    const MsgContext& context, std::string_view topic, const brix::Address& address,
    const brix::BrixMessage& message, std::string_view domain);

// Building blocks of DefaultTransform, exposed for the process's own use and for tests.

// "location_id", "service_id" (always empty), "dev_id", "dev_type" (all empty without metadata),
// "topic", and "domain" unless the domain is "-".
storage::TagMap getDefaultTags(const MsgContext& context, std::string_view topic,
                               std::string_view domain);

// Appends one current point per present key of "i", "i1", "i2", "i3", in that order.
void saveCurrent(const MsgContext& context, const std::map<std::string, double>& values,
                 storage::TagMap& tags, std::vector<DataPoint>& points, std::string_view deviceKey);

// Appends the current point of one key ("phase" tag for every key but "i"); a point that cannot
// be built is left out.
void savePhaseCurrent(std::string_view phase, const MsgContext& context,
                      const std::map<std::string, double>& values, storage::TagMap& tags,
                      std::vector<DataPoint>& points, std::string_view deviceKey);

}  // namespace skelmor::pipeline
