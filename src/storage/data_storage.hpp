// The storage interface every collection process writes through and the Admin API queries.
//
// Implementations: InfluxV1Storage (influxdb_v1/), InfluxV2Storage (influxdb_v2/) and CsvStorage
// (csv/).
// A storage object is owned by its process. The process serialises its WriteDataPoints calls;
// admin queries arrive on another thread and may overlap them, so every implementation must
// allow concurrent calls. All failures are returned as errors carrying the back end's own text
// unchanged: the writer classifies them by substrings such as "field type conflict".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/error.hpp"
#include "storage/point.hpp"
#include "storage/query_response.hpp"

namespace skelmor::storage {

// The conditions of a data query besides its time range, as sent in admin requests. An empty map
// or list adds no condition.
struct DataPointsFilter {
  std::map<std::string, std::string> Tags;  // "tags": tag key equals value
  std::vector<std::string> Devices;         // "devices": decimal device ids, tag dev_id
  std::vector<std::string> Locations;       // "locations": decimal location ids, tag location_id
  std::vector<std::string> DevTypes;        // "dev_types": device types, tag dev_type
};

// A value and an error that may come together: a rejected raw query still has the server's
// answer, and a listing reports the names it found along with the answer's error.
template <typename T>
struct ValueAndError {
  std::optional<T> Value;
  std::optional<brix::Error> Err;
};

class DataStorage {
 public:
  virtual ~DataStorage() = default;

  // Creates continuous query `name` averaging every measurement of `fromPolicy` into
  // `toPolicy` over `interval`.
  [[nodiscard]] virtual brix::Result<void> AddCQ(std::string_view name, std::string_view fromPolicy,
                                                 std::string_view toPolicy,
                                                 std::string_view interval) = 0;
  [[nodiscard]] virtual brix::Result<void> AddRetentionPolicy(std::string_view name,
                                                              std::string_view duration) = 0;
  // Releases the connection; a later call opens a new one.
  virtual void Close() = 0;
  [[nodiscard]] virtual brix::Result<void> DeleteCQ(std::string_view name) = 0;
  // Removes the measurement from every retention policy of the database.
  [[nodiscard]] virtual brix::Result<void> DeleteMeasurement(std::string_view name) = 0;
  [[nodiscard]] virtual brix::Result<void> DeleteRetentionPolicy(std::string_view name) = 0;
  [[nodiscard]] virtual brix::Result<void> DropDB(std::string_view name) = 0;
  // Reads one field of one measurement from the cheapest tier that can answer.
  [[nodiscard]] virtual brix::Result<QueryResponse> GetDataPoints(
      std::string_view fieldName, std::string_view measurementName, std::string_view relativeTime,
      std::string_view fromTime, std::string_view toTime, std::string_view groupByTime,
      std::string_view fillType, std::string_view dataFunction, std::string_view transformFunction,
      std::string_view groupByTag, const DataPointsFilter& filters) = 0;
  // Absent list when the back end has none to give.
  [[nodiscard]] virtual ValueAndError<std::vector<std::string>> GetDbMeasurements() = 0;
  [[nodiscard]] virtual ValueAndError<std::vector<std::string>> GetDbRetentionPolicies() = 0;
  // Sums the sampled energy per time bucket and per tag.
  [[nodiscard]] virtual brix::Result<QueryResponse> GetEnergyDataPoints(
      std::string_view relativeTime, std::string_view fromTime, std::string_view toTime,
      std::string_view groupByTime, std::string_view groupByTag, const DataPointsFilter& filters) = 0;
  [[nodiscard]] virtual brix::Result<void> InitDB(std::string_view name) = 0;
  // Sets up the tiered layout; failing steps are logged and the rest still runs.
  [[nodiscard]] virtual brix::Result<void> InitDefaultBuckets() = 0;
  virtual void InitSimpleBuckets() = 0;
  // Runs `statement` as it stands; running any statement is its purpose.
  [[nodiscard]] virtual ValueAndError<QueryResponse> RunQuery(std::string_view statement) = 0;
  [[nodiscard]] virtual brix::Result<void> UpdateRetentionPolicy(std::string_view name,
                                                                 std::string_view duration) = 0;
  [[nodiscard]] virtual brix::Result<void> WriteDataPoints(const PointBatch& batch) = 0;
};

}  // namespace skelmor::storage
