// Pieces shared by the storage throughput programs: numeric options, medians, stored counts.
#pragma once

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/query_storage.hpp"

namespace skelmor::storage::bench {

// Reads "--name N" pairs, each N a positive integer, into the named targets; false on anything
// else.
inline bool ParseCounts(int argc, char** argv,
                        std::initializer_list<std::pair<std::string_view, std::size_t*>> targets) {
  if (argc % 2 != 1) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string_view value = argv[i + 1];
    std::size_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size() || number == 0) return false;
    auto target = std::find_if(targets.begin(), targets.end(),
                               [name](const auto& t) { return t.first == name; });
    if (target == targets.end()) return false;
    *target->second = number;
  }
  return true;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Points with a "value" field in `from` (an InfluxQL source such as "db"."gen_raw"./.*/), summed
// over every measurement; 0 when the query fails.
inline std::size_t CountValues(QueryStorage& storage, std::string_view from) {
  auto answer = storage.RunQuery("SELECT count(value) FROM " + std::string(from));
  if (answer.Err || !answer.Value || answer.Value->Results.empty()) return 0;
  std::size_t total = 0;
  for (const auto& series : answer.Value->Results.front().Series) {
    const auto& cell = series.Values.at(0).at(1);
    if (const auto* raw = std::get_if<RawJson>(&cell)) total += std::stoull(raw->text);
  }
  return total;
}

}  // namespace skelmor::storage::bench
