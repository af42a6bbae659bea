/*
 * Compares the full text of rendered tables, including the edge cases of short rows, no rows and
 * no columns.
 */
#include "table.hpp"

#include <gtest/gtest.h>

namespace skelmor::ctl {
namespace {

// The degree sign and "ü" take two bytes each in UTF-8 but one column on screen. Padding by byte
// length would leave the "Büro" row one column short.
TEST(RenderTableTest, AlignsColumnsByDisplayWidth) {
  const struct {
    const char* name;
    Table table;
    std::string expected;
  } kCases[] = {
      {"numbers right, texts left, a multi-byte unit counts as one column",
       {{{"ID", Align::Right}, {"NAME"}, {"TEMP (°C)", Align::Right}},
        {{"1", "Default", "21.5"}, {"12", "Büro", "-3"}}},
       "ID  NAME     TEMP (°C)\n"
       "──  ───────  ─────────\n"
       " 1  Default       21.5\n"
       "12  Büro            -3\n"},
      {"a short row gets empty cells and no trailing blanks",
       {{{"A"}, {"B"}, {"C"}}, {{"x"}, {"long", "y", "z"}}},
       "A     B  C\n"
       "────  ─  ─\n"
       "x\n"
       "long  y  z\n"},
      {"no rows: titles and rule only", {{{"STATE"}}, {}}, "STATE\n─────\n"},
      {"no columns", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderTable(c.table), c.expected);
  }
}

}  // namespace
}  // namespace skelmor::ctl
