// Reading back CSV bucket files in tests: records of comma-separated fields ending in a line
// feed, fields in double quotes (doubled inside) where they hold separators.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace skelmor::testing {

using CsvRow = std::vector<std::string>;

// The records of `text`; throws std::runtime_error on a malformed quote.
std::vector<CsvRow> ReadCsv(std::string_view text);

// The records of every .csv file in `dir`, files in name order, each file's header row left out.
std::vector<CsvRow> ReadCsvRecords(const std::filesystem::path& dir);

}  // namespace skelmor::testing
