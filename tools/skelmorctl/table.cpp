/*
 * Lays out a table in two passes. The first measures each column over its title and cells; the
 * second sends titles, rules and rows through one line builder with those widths, which keeps them
 * aligned.
 */
#include "table.hpp"

#include <algorithm>

namespace skelmor::ctl {
namespace {

constexpr std::string_view kGap = "  ";

std::string renderLine(const std::vector<std::string>& cells,
                       const std::vector<std::size_t>& widths,
                       const std::vector<TableColumn>& columns) {
  std::string line;
  // The columns set the loop, so cells beyond the last column are dropped.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) line += kGap;
    line += Pad(c < cells.size() ? cells[c] : std::string(), widths[c], columns[c].align);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

}  // namespace

std::string RenderTable(const Table& table) {
  const auto& columns = table.columns;
  if (columns.empty()) return {};
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    widths[c] = DisplayWidth(columns[c].title);
    for (const auto& row : table.rows) {
      if (c < row.size()) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    }
  }
  std::vector<std::string> titles, rules;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    titles.push_back(columns[c].title);
    std::string rule;
    // "─" takes several bytes but one display column, so it is appended once per column of width.
    for (std::size_t i = 0; i < widths[c]; ++i) rule += "─";
    rules.push_back(std::move(rule));
  }
  std::string text = renderLine(titles, widths, columns) + renderLine(rules, widths, columns);
  for (const auto& row : table.rows) text += renderLine(row, widths, columns);
  return text;
}

}  // namespace skelmor::ctl
