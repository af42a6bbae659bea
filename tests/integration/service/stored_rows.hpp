// What the service stored, read back from the test's influxd.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/influxdb_v1/influx_v1_storage.hpp"

namespace skelmor::testing {

// A cell as text: a number or a string as written; "?" for null (an absent tag) or a boolean.
inline std::string CellText(const storage::QueryValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<storage::RawJson>(&v)) return n->text;
  return "?";
}

// The rows of `statement`'s first series in `database` on the server at `influxUrl`; none when
// the query fails or finds nothing.
inline std::vector<std::vector<storage::QueryValue>> StoredRows(const std::string& influxUrl,
                                                                const std::string& database,
                                                                std::string_view statement) {
  auto db = storage::NewInfluxV1Storage(influxUrl, "", "", database, "raw");
  if (!db) return {};
  auto answer = (*db)->RunQuery(statement);
  if (answer.Err || !answer.Value || answer.Value->Results.empty() ||
      answer.Value->Results[0].Series.empty()) {
    return {};
  }
  return answer.Value->Results[0].Series[0].Values;
}

}  // namespace skelmor::testing
