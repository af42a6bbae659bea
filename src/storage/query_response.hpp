// The decoded answer of the time-series server to a query, as handed to the Admin API.
//
// Numbers are kept as the exact text the server sent (no round trip through a binary double),
// and ToJson writes them back unchanged under the keys the Admin API's requesters read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brixlib/error.hpp"

namespace skelmor::storage {

// A number, or any array or object value, exactly as the server wrote it; re-emitted verbatim.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// One cell of a row: null, a boolean, a raw number, or a text.
using QueryValue = std::variant<std::nullptr_t, bool, RawJson, std::string>;

struct QueryMessage {
  std::string Level;
  std::string Text;
};

struct QuerySeries {
  std::string Name;
  std::map<std::string, std::string> Tags;
  std::vector<std::string> Columns;
  std::vector<std::vector<QueryValue>> Values;
  bool Partial = false;  // the series continues in a further chunk
};

struct QueryResult {
  std::int64_t StatementId = 0;
  std::vector<QuerySeries> Series;
  std::vector<QueryMessage> Messages;
  std::string Err;
};

struct QueryResponse {
  std::vector<QueryResult> Results;
  std::string Err;

  // The error of the response: its own error text, else the first non-empty error text of its
  // results in order; empty when there is none.
  std::string_view ErrorText() const;

  // {"Results":[{"statement_id":0,"Series":[{"name":..,"tags":..,"columns":..,"values":..,
  // "partial":true}],"Messages":[{"Level":..,"Text":..}],"error":..}],"error":..}; "error",
  // "name", "tags", "columns", "values" and "partial" are left out when empty or false.
  std::string ToJson() const;
};

// Decodes the server's JSON answer ({"results":[{"statement_id":..,"series":[..],
// "messages":[..],"error":..}],"error":..}); unknown members are ignored.
[[nodiscard]] brix::Result<QueryResponse> DecodeQueryResponse(std::string_view json);

// "null", "bool", "number" (any raw JSON) or "string": for log lines about unexpected cells.
std::string_view QueryValueTypeName(const QueryValue& value);

}  // namespace skelmor::storage
