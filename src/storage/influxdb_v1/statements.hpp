// The InfluxQL statements of the 1.x storage, built from outside input by the rules of
// influxql.hpp. Pure functions apart from trace logging, so the exact statement text can be
// checked without a server.
#pragma once

#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "storage/query_storage.hpp"

namespace skelmor::storage {

// SELECT <selector> AS "value" FROM "<policy>"."<measurement>" WHERE <time> <conditions>
// [GROUP BY ...] FILL(<fill>), reading the tier chosen by the retention naming rules under
// `profile`. Fails before anything is built when an argument breaks its writing rule, with
// "cant resolve retention name: <parse error>", "invalid device format" or
// "invalid location format" among others.
[[nodiscard]] brix::Result<std::string> BuildDataPointsStatement(const DataPointsQuery& query,
                                                                 std::string_view profile);

// The hourly or daily sum of the sampled energy per `groupByTag`, read from database `dbName`
// and the policy the sampled energy is written to under `profile`.
[[nodiscard]] brix::Result<std::string> BuildEnergyStatement(const EnergyQuery& query,
                                                             std::string_view dbName,
                                                             std::string_view profile);

// CREATE CONTINUOUS QUERY averaging every measurement of `fromPolicy` into the same measurement
// of `toPolicy` per `interval`, grouped by all tags. Fails when `interval` is not a duration.
[[nodiscard]] brix::Result<std::string> BuildCQStatement(std::string_view name, std::string_view dbName,
                                                         std::string_view fromPolicy,
                                                         std::string_view toPolicy,
                                                         std::string_view interval);

// Removes, in every series that has a "value" column, each row whose value there is null or the
// text "null"; other rows keep their order.
void RemoveNullEnergyRows(QueryResponse& response);

}  // namespace skelmor::storage
