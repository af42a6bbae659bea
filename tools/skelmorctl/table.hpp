// Aligned text tables for people. Pure: the same table always gives the same text.
#pragma once

#include <string>
#include <vector>

#include "display_text.hpp"

namespace skelmor::ctl {

struct TableColumn {
  std::string title;  // with its unit where it has one: "VALUE (W)"
  Align align = Align::Left;
};

struct Table {
  std::vector<TableColumn> columns;
  std::vector<std::vector<std::string>> rows;  // a short row is padded with empty cells
};

// The title line, a rule of "─" under each title, then one line per row; columns are two blanks
// apart and as wide as their widest cell, lines carry no trailing blanks and end with "\n". A
// table without columns renders as the empty text.
std::string RenderTable(const Table& table);

}  // namespace skelmor::ctl
