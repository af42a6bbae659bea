// The data-point and energy queries of the InfluxDB 1.x storage.
#include "brixlib/log.hpp"
#include "storage/influxdb_v1/influx_v1_storage.hpp"
#include "storage/influxdb_v1/statements.hpp"
#include "utils/utils.hpp"

namespace skelmor::storage {

brix::Result<QueryResponse> InfluxV1Storage::runSelect(const std::string& statement) {
  auto response = influxC->Query(statement, dbName, "s");
  if (!response) return std::unexpected(response.error());
  if (std::string_view error = response->ErrorText(); !error.empty()) return brix::Fail("{}", error);
  return response;
}

brix::Result<QueryResponse> InfluxV1Storage::GetDataPoints(
    std::string_view fieldName, std::string_view measurementName, std::string_view relativeTime,
    std::string_view fromTime, std::string_view toTime, std::string_view groupByTime, std::string_view fillType,
    std::string_view dataFunction, std::string_view transformFunction, std::string_view groupByTag,
    const DataPointsFilter& filters) {
  const DataPointsQuery query{fieldName,    measurementName, relativeTime, fromTime,          toTime,
                              groupByTime, fillType,        dataFunction, transformFunction, groupByTag};
  if (brix::log::Enabled(brix::log::Level::Debug)) {
    brix::log::Debug("{}", utils::GetData2Str(utils::QueryTexts{"Get data", fieldName, measurementName,
                                                                relativeTime, fromTime, toTime, groupByTime,
                                                                fillType, dataFunction, transformFunction,
                                                                groupByTag},
                                              filters));
  }
  auto statement = BuildDataPointsStatement(query, filters, profile);
  if (!statement) return std::unexpected(statement.error());
  brix::log::Trace("<ifv1> --- Final query :{}", *statement);
  return runSelect(*statement);
}

brix::Result<QueryResponse> InfluxV1Storage::GetEnergyDataPoints(std::string_view relativeTime,
                                                                 std::string_view fromTime, std::string_view toTime,
                                                                 std::string_view groupByTime,
                                                                 std::string_view groupByTag,
                                                                 const DataPointsFilter& filters) {
  if (brix::log::Enabled(brix::log::Level::Trace)) {
    brix::log::Trace("{}", utils::GetData2Str(utils::QueryTexts{.label = "Get energy",
                                                                .relativeTime = relativeTime,
                                                                .from = fromTime,
                                                                .to = toTime,
                                                                .groupByTime = groupByTime,
                                                                .groupByTag = groupByTag},
                                              filters));
  }
  auto statement = BuildEnergyStatement({relativeTime, fromTime, toTime, groupByTime, groupByTag}, filters,
                                        dbName, profile);
  if (!statement) return std::unexpected(statement.error());
  brix::log::Trace("Energy aggr query={}", *statement);
  auto response = runSelect(*statement);
  if (!response) return response;
  if (brix::log::Enabled(brix::log::Level::Trace)) brix::log::Trace("{}", response->ToJson());
  RemoveNullEnergyRows(*response);
  return response;
}

}  // namespace skelmor::storage
