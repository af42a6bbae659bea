// The storage every collection process writes through: each back end sets up its database,
// writes batches and closes.
//
// Implementations: InfluxV1Storage (influxdb_v1/), InfluxV2Storage (influxdb_v2/) and CsvStorage
// (csv/). The back ends that also answer queries and administer their database implement
// QueryStorage (query_storage.hpp) besides; the Admin API reaches it through QueriesOf.
// A storage object is owned by its process. The process serialises its WriteDataPoints calls;
// admin queries arrive on another thread and may overlap them, so every implementation must
// allow concurrent calls. All failures are returned as errors carrying the back end's own text
// unchanged: the writer classifies them by substrings such as "field type conflict".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/error.hpp"
#include "storage/point.hpp"

namespace skelmor::storage {

// The conditions of a data query besides its time range, as sent in admin requests. An empty map
// or list adds no condition.
struct DataPointsFilter {
  std::map<std::string, std::string> Tags;  // "tags": tag key equals value
  std::vector<std::string> Devices;         // "devices": decimal device ids, tag dev_id
  std::vector<std::string> Locations;       // "locations": decimal location ids, tag location_id
  std::vector<std::string> DevTypes;        // "dev_types": device types, tag dev_type

  bool operator==(const DataPointsFilter&) const = default;
};

class DataStorage {
 public:
  virtual ~DataStorage() = default;

  // Creates the database (or what stands for it) named `name`.
  [[nodiscard]] virtual brix::Result<void> InitDB(std::string_view name) = 0;
  // Sets up the tiered layout; failing steps are logged and the rest still runs.
  [[nodiscard]] virtual brix::Result<void> InitDefaultBuckets() = 0;
  // Sets up the flat two-policy layout; failures are logged.
  virtual void InitSimpleBuckets() = 0;
  [[nodiscard]] virtual brix::Result<void> WriteDataPoints(const PointBatch& batch) = 0;
  // Releases the connection; a later call opens a new one.
  virtual void Close() = 0;
};

}  // namespace skelmor::storage
