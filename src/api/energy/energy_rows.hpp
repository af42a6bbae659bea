// Reading the cells of energy rows: the interval start and the interval sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/error.hpp"
#include "brixlib/time_text.hpp"
#include "storage/query_response.hpp"

namespace skelmor::api {

// Where a row sits in a response, counted from 0.
struct RowPosition {
  std::size_t result = 0;
  std::size_t series = 0;
  std::size_t row = 0;
};

using Row = std::vector<storage::QueryValue>;

// Calls `visit` for every row of every series of every result, in that order, until it returns
// false.
void ForEachRow(const std::vector<storage::QueryResult>& results,
                const std::function<bool(const RowPosition&, const Row&)>& visit);

// The cell as an instant: a JSON number text read as a 64-bit integer count of seconds since
// 1970-01-01T00:00:00Z (counts beyond the clock's range fail as out of range). On failure logs
// at warning level "Invalid time <positions>: type=<type> <cell>" for a cell that is no number,
// or "Can't convert time <positions>: <error>".
std::optional<brix::TimePoint> ReadStartCell(const storage::QueryValue& cell,
                                             std::string_view positions);

// The cell as a 64-bit float from its JSON number text; infinite results fail as out of range.
// Failures are logged like ReadStartCell's, naming "value".
std::optional<double> ReadSumCell(const storage::QueryValue& cell, std::string_view positions);

// "[1714557600 2.5 <nil>]": a row as the warning lines show it.
std::string RowText(const Row& row);

}  // namespace skelmor::api
