// The data-point and energy queries of the InfluxDB 1.x storage.
#include "brixlib/log.hpp"
#include "storage/influxdb_v1/influx_v1_storage.hpp"
#include "storage/influxdb_v1/statements.hpp"
#include "utils/utils.hpp"

namespace skelmor::storage {

// Three outcomes are kept apart: a failed call passes its error on, an answer that carries an
// error text becomes that error, and anything else is returned whole.
brix::Result<QueryResponse> InfluxV1Storage::runSelect(const std::string& statement) {
  auto response = influxC->Query(statement, dbName, "s");
  if (!response) return std::unexpected(response.error());
  // InfluxDB 1.x can report a failed statement inside a successful HTTP answer, so the call's own
  // success is not enough. The text goes in as an argument because braces in it would otherwise be
  // read as format fields.
  if (std::string_view error = response->ErrorText(); !error.empty()) return brix::Fail("{}", error);
  return response;
}

brix::Result<QueryResponse> InfluxV1Storage::GetDataPoints(const DataPointsQuery& query) {
  // The level is tested first so that the summary text is not put together when nobody logs it.
  if (brix::log::Enabled(brix::log::Level::Debug)) {
    brix::log::Debug(
        "{}",
        utils::GetData2Str(utils::QueryTexts{"Get data", query.fieldName, query.measurementName,
                                             query.relativeTime, query.fromTime, query.toTime,
                                             query.groupByTime, query.fillType, query.dataFunction,
                                             query.transformFunction, query.groupByTag},
                           query.filters));
  }
  // A rejected argument ends the call here, before a request is sent.
  auto statement = BuildDataPointsStatement(query, profile);
  if (!statement) return std::unexpected(statement.error());
  brix::log::Trace("<ifv1> --- Final query :{}", *statement);
  return runSelect(*statement);
}

brix::Result<QueryResponse> InfluxV1Storage::GetEnergyDataPoints(const EnergyQuery& query) {
  if (brix::log::Enabled(brix::log::Level::Trace)) {
    brix::log::Trace("{}", utils::GetData2Str(utils::QueryTexts{.label = "Get energy",
                                                                .relativeTime = query.relativeTime,
                                                                .from = query.fromTime,
                                                                .to = query.toTime,
                                                                .groupByTime = query.groupByTime,
                                                                .groupByTag = query.groupByTag},
                                              query.filters));
  }
  auto statement = BuildEnergyStatement(query, dbName, profile);
  if (!statement) return std::unexpected(statement.error());
  brix::log::Trace("Energy aggr query={}", *statement);
  auto response = runSelect(*statement);
  // The steps below dereference the response, so a failure has to leave first.
  if (!response) return response;
  if (brix::log::Enabled(brix::log::Level::Trace)) brix::log::Trace("{}", response->ToJson());
  // The statement has no FILL, so intervals without points come back as null rows. The trace above
  // still shows them.
  RemoveNullEnergyRows(*response);
  return response;
}

}  // namespace skelmor::storage
