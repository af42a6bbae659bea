// The records of "object" requests. The service decodes them from the request's raw JSON value
// with the shared object decoder: keys match without regard to letter case, missing or null keys
// leave the zero value, unknown keys are ignored, a value of the wrong JSON kind fails the whole
// request. skelmorctl encodes them with brix::EncodeJson: keys in the order declared here, every
// key written except those marked OmitEmpty.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "brixlib/object_decoder.hpp"
#include "storage/data_storage.hpp"

// A filter names only the criteria it has: an empty one is sent as {}.
template <>
struct brix::ObjectFields<skelmor::storage::DataPointsFilter> {
  using F = skelmor::storage::DataPointsFilter;
  static constexpr auto kOmit = brix::FieldOption::OmitEmpty;
  static constexpr auto kFields =
      std::tuple{brix::Field("tags", &F::Tags, kOmit), brix::Field("devices", &F::Devices, kOmit),
                 brix::Field("locations", &F::Locations, kOmit),
                 brix::Field("dev_types", &F::DevTypes, kOmit)};
};

namespace skelmor::api {

// "cmd.tsdb.get_data_points" and "cmd.tsdb.get_energy_data_points"; the fields are handed to the
// storage query of the same names unchanged.
struct GetDataPointsRequest {
  std::int64_t ProcID = 0;  // a JSON number; a text fails the decoding
  std::string FieldName;
  std::string DataFunction;
  std::string TransformFunction;
  std::string MeasurementName;
  std::string RelativeTime;
  std::string FromTime;
  std::string ToTime;
  std::string GroupByTime;
  std::string GroupByTag;
  std::string FillType;
  storage::DataPointsFilter Filters;

  static constexpr auto JsonFields() {
    using brix::Field;
    using R = GetDataPointsRequest;
    return std::tuple{Field("proc_id", &R::ProcID),
                      Field("field_name", &R::FieldName),
                      Field("data_function", &R::DataFunction),
                      Field("transform_function", &R::TransformFunction),
                      Field("measurement_name", &R::MeasurementName),
                      Field("relative_time", &R::RelativeTime),
                      Field("from_time", &R::FromTime),
                      Field("to_time", &R::ToTime),
                      Field("group_by_time", &R::GroupByTime),
                      Field("group_by_tag", &R::GroupByTag),
                      Field("fill_type", &R::FillType),
                      Field("filters", &R::Filters)};
  }
};

// One point of "cmd.tsdb.write_data_points".
struct MDataPoint {
  std::string Name;
  std::map<std::string, std::string> Tags;
  std::map<std::string, nlohmann::json> Fields;  // numbers, texts and booleans
  std::int64_t TimeStamp = 0;                    // accepted, not used: points get the handling time

  static constexpr auto JsonFields() {
    using brix::Field;
    return std::tuple{Field("name", &MDataPoint::Name), Field("tags", &MDataPoint::Tags),
                      Field("fields", &MDataPoint::Fields), Field("ts", &MDataPoint::TimeStamp)};
  }
};

struct WriteDataPointsRequest {
  std::int64_t ProcID = 0;
  std::string Bucket;  // the batch (retention policy or bucket) the points join
  std::vector<MDataPoint> DataPoints;

  static constexpr auto JsonFields() {
    using brix::Field;
    using R = WriteDataPointsRequest;
    return std::tuple{Field("proc_id", &R::ProcID), Field("bucket", &R::Bucket),
                      Field("dp", &R::DataPoints)};
  }
};

// The range and interval shared by the two energy analysis requests.
struct EnergyRangeRequest {
  std::int64_t DevID = 0;
  std::string Interval;  // "1h", "1d", or empty for "1h"
  std::string FromTime;
  std::string ToTime;
  std::string MissingDataWindow;  // duration text; empty means 15 minutes, and is not sent

  static constexpr auto JsonFields() {
    using brix::Field;
    using R = EnergyRangeRequest;
    return std::tuple{
        Field("dev_id", &R::DevID), Field("interval", &R::Interval), Field("from", &R::FromTime),
        Field("to", &R::ToTime),
        Field("missing_data_window", &R::MissingDataWindow, brix::FieldOption::OmitEmpty)};
  }
};

// "cmd.tsdb.get_missing_measurements".
using CmdGetMissingMeasurements = EnergyRangeRequest;

// "cmd.tsdb.get_energy_peaks".
struct CmdGetEnergyPeaks {
  EnergyRangeRequest Range;
  std::int64_t PeaksCount = 0;  // at least 1

  static constexpr auto JsonFields() {
    return std::tuple{brix::Embed(&CmdGetEnergyPeaks::Range),
                      brix::Field("peaks_count", &CmdGetEnergyPeaks::PeaksCount)};
  }
};

}  // namespace skelmor::api
