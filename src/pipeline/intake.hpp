// The message intake of a collection process: filter, metadata lookup, transform and routing.
//
// It runs on the incoming task of the process's transport, one message at a time, and takes the
// message all the way: a point that is not aggregated is appended to the batches, a
// high-frequency reading (outside the "raw" profile) updates its series in the aggregator in
// place. Both hold their own short lock; the intake never waits for the storage or for a tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/address.hpp"
#include "brixlib/message.hpp"
#include "brixlib/time_text.hpp"
#include "metadata/metadata_store.hpp"
#include "pipeline/aggregation/aggregator.hpp"
#include "pipeline/batches.hpp"
#include "pipeline/process_config.hpp"
#include "pipeline/process_counters.hpp"
#include "pipeline/transform.hpp"

namespace skelmor::pipeline {

// The service's own name on the bus: its messages are never stored.
inline constexpr std::string_view kOwnServiceName = "skelmor";

// Whether an energy total of this device advances once an hour (aggregated as the increase of the
// previous hour): by device type or model, with the known exceptions.
bool IsHourlyAccumulated(std::string_view deviceType, std::string_view deviceModel);

class Intake {
 public:
  // Messages whose creation time lies less than this in the past are stamped with it when they
  // go to the aggregator.
  static constexpr std::chrono::seconds kCreationTimeWindow{120};

  // The process's parts the intake feeds; they outlive it. `transformName` names the transform
  // in warnings; `now` stamps every point.
  struct Parts {
    IDt processID;
    Transform transform;
    std::string transformName;
    std::function<brix::TimePoint()> now;
    ProcessCounters& counters;
    aggregation::DataPointAggregator& aggregator;
    Batches& batches;
  };
  explicit Intake(Parts wiring) : parts_(std::move(wiring)) {}

  // One message as the transport hands it over, handled by `record` with lookups in `store`
  // (none: no metadata). A missing message is a warning.
  void Handle(std::string_view topic, const brix::Address& address,
              const brix::BrixMessagePtr& message, const ProcessConfig& record,
              metadata::MetadataStore* store) const;

  // Whether the record's filters keep the message; `filterID` 0 evaluates the entry filters,
  // another id only the filter with that ID (a linked filter). A message of kOwnServiceName, a
  // record without filters, a missing linked id and a cycle of linked filters (logged at error
  // level) all give false.
  bool Passes(std::string_view topic, const brix::BrixMessage& message, std::string_view domain,
              IDt filterID, const ProcessConfig& record) const;

 private:
  // The first considered filter's verdict; nullopt when the links form a cycle.
  std::optional<bool> evaluateFilters(std::string_view topic, const brix::BrixMessage& message,
                                      std::string_view domain, IDt filterID,
                                      const std::vector<Filter>& filters, std::size_t depth) const;
  void route(DataPoint point, const ProcessConfig& record, const brix::BrixMessage& message,
             const MsgContext& context, brix::TimePoint now) const;

  const Parts parts_;
};

}  // namespace skelmor::pipeline
