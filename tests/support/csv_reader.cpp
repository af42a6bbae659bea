/*
 * Turns CSV text into rows of fields for tests to compare. ReadCsv walks the text once, collecting
 * a field, then a row; ReadCsvRecords applies it to the files of one directory and joins the
 * results.
 */
#include "support/csv_reader.hpp"

#include <algorithm>
#include <stdexcept>

#include "support/child_process.hpp"

namespace skelmor::testing {

std::vector<CsvRow> ReadCsv(std::string_view text) {
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string field;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) throw std::runtime_error("unterminated quoted field");
        if (text[i] == '"') {
          // A doubled quote stands for one quote and the field goes on: "b""c" in quotes reads as
          // b"c.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n') {
        throw std::runtime_error("text after a quoted field");
      }
      // The index already stands on the separator or at the end, so the step at the loop's foot
      // must be skipped.
      continue;
    }
    if (text[i] == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (text[i] == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += text[i];
    }
    ++i;
  }
  // Keeps a last record that has no line feed; after a final line feed both are empty and no extra
  // row appears.
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<CsvRow> ReadCsvRecords(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".csv") files.push_back(entry.path());
  }
  // Directory iteration has no fixed order. Names sort as text, so 10.csv comes before 9.csv.
  std::sort(files.begin(), files.end());
  std::vector<CsvRow> records;
  for (const auto& file : files) {
    auto rows = ReadCsv(ReadFile(file));
    if (!rows.empty()) rows.erase(rows.begin());
    records.insert(records.end(), rows.begin(), rows.end());
  }
  return records;
}

}  // namespace skelmor::testing
