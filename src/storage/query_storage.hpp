// The InfluxQL queries and the database administration of a storage, as the Admin API uses them.
//
// InfluxV1Storage implements all of it; InfluxV2Storage the administration it has (buckets,
// empty listings) and the answers of NoQueryStorage for the rest; the CSV storage none of it.
// The Admin API asks QueriesOf for the interface of a process's storage, so a back end without
// it is answered as NoQueryStorage answers. The same concurrency rules as for DataStorage apply.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/error.hpp"
#include "storage/data_storage.hpp"
#include "storage/query_response.hpp"

namespace skelmor::storage {

// A value and an error that may come together: a rejected raw query still has the server's
// answer, and a listing reports the names it found along with the answer's error. Either or
// both may be absent.
template <typename T>
struct ValueAndError {
  std::optional<T> Value;
  std::optional<brix::Error> Err;
};

// The request of GetDataPoints, as the admin request "cmd.tsdb.get_data_points" gives it. The
// texts view the caller's request and need to live only as long as the call.
struct DataPointsQuery {
  std::string_view fieldName, measurementName, relativeTime, fromTime, toTime, groupByTime,
      fillType, dataFunction, transformFunction, groupByTag;
  DataPointsFilter filters;

  bool operator==(const DataPointsQuery&) const = default;
};

// The request of GetEnergyDataPoints; texts as in DataPointsQuery.
struct EnergyQuery {
  std::string_view relativeTime, fromTime, toTime, groupByTime, groupByTag;
  DataPointsFilter filters;

  bool operator==(const EnergyQuery&) const = default;
};

class QueryStorage {
 public:
  virtual ~QueryStorage() = default;

  // Creates continuous query `name` averaging every measurement of `fromPolicy` into
  // `toPolicy` over `interval`.
  [[nodiscard]] virtual brix::Result<void> AddCQ(std::string_view name, std::string_view fromPolicy,
                                                 std::string_view toPolicy,
                                                 std::string_view interval) = 0;
  [[nodiscard]] virtual brix::Result<void> AddRetentionPolicy(std::string_view name,
                                                              std::string_view duration) = 0;
  [[nodiscard]] virtual brix::Result<void> DeleteCQ(std::string_view name) = 0;
  // Removes the measurement from every retention policy of the database.
  [[nodiscard]] virtual brix::Result<void> DeleteMeasurement(std::string_view name) = 0;
  [[nodiscard]] virtual brix::Result<void> DeleteRetentionPolicy(std::string_view name) = 0;
  [[nodiscard]] virtual brix::Result<void> DropDB(std::string_view name) = 0;
  // Reads one field of one measurement from the cheapest tier that can answer.
  [[nodiscard]] virtual brix::Result<QueryResponse> GetDataPoints(const DataPointsQuery& query) = 0;
  // Absent list when the back end has none to give.
  [[nodiscard]] virtual ValueAndError<std::vector<std::string>> GetDbMeasurements() = 0;
  [[nodiscard]] virtual ValueAndError<std::vector<std::string>> GetDbRetentionPolicies() = 0;
  // Sums the sampled energy per time bucket and per tag.
  [[nodiscard]] virtual brix::Result<QueryResponse> GetEnergyDataPoints(
      const EnergyQuery& query) = 0;
  // Runs `statement` as it stands; running any statement is its purpose.
  [[nodiscard]] virtual ValueAndError<QueryResponse> RunQuery(std::string_view statement) = 0;
  [[nodiscard]] virtual brix::Result<void> UpdateRetentionPolicy(std::string_view name,
                                                                 std::string_view duration) = 0;
};

// The answers of a back end without queries and administration: every administrative operation
// succeeds doing nothing, the listings and the raw query give nothing and no error, and the data
// and energy queries fail with "not implemented". Stateless.
class NoQueryStorage : public QueryStorage {
 public:
  [[nodiscard]] brix::Result<void> AddCQ(std::string_view, std::string_view, std::string_view,
                                         std::string_view) override;
  [[nodiscard]] brix::Result<void> AddRetentionPolicy(std::string_view, std::string_view) override;
  [[nodiscard]] brix::Result<void> DeleteCQ(std::string_view) override;
  [[nodiscard]] brix::Result<void> DeleteMeasurement(std::string_view) override;
  [[nodiscard]] brix::Result<void> DeleteRetentionPolicy(std::string_view) override;
  [[nodiscard]] brix::Result<void> DropDB(std::string_view) override;
  [[nodiscard]] brix::Result<QueryResponse> GetDataPoints(const DataPointsQuery&) override;
  [[nodiscard]] ValueAndError<std::vector<std::string>> GetDbMeasurements() override;
  [[nodiscard]] ValueAndError<std::vector<std::string>> GetDbRetentionPolicies() override;
  [[nodiscard]] brix::Result<QueryResponse> GetEnergyDataPoints(const EnergyQuery&) override;
  [[nodiscard]] ValueAndError<QueryResponse> RunQuery(std::string_view) override;
  [[nodiscard]] brix::Result<void> UpdateRetentionPolicy(std::string_view,
                                                         std::string_view) override;
};

// The queries of `storage`: the storage itself when it implements QueryStorage, otherwise a
// shared NoQueryStorage. The result keeps `storage` alive either way; null for a null storage.
[[nodiscard]] std::shared_ptr<QueryStorage> QueriesOf(const std::shared_ptr<DataStorage>& storage);

}  // namespace skelmor::storage
