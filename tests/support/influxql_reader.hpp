// A scanner of InfluxQL statement texts, written apart from the service's statement builders so
// that tests check what the builders produce instead of trusting them. It reads quoted
// identifiers ("..."), string literals ('...') and regular expressions (/.../ after a dot) by the
// server's rules: inside quotes only \n, \\, \" and \' are escapes, and a raw line feed or a
// missing closing quote is an error. Bytes that are not UTF-8 are kept as they are (the server
// reads each as U+FFFD).
//
// A text that scans is one statement: it holds no semicolon and no comment (-- or /*) outside
// quotes, and no byte outside quotes but letters, digits, "_", "µ", white space and ( ) , . * = <
// > ! - + : /.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brixlib/error.hpp"

namespace skelmor::testing {

struct InfluxqlToken {
  enum class Kind { Word, Identifier, String, Regex, Symbol };
  Kind kind;
  std::string text;  // quoted tokens unescaped, without their quotes

  bool operator==(const InfluxqlToken&) const = default;
};

// The tokens of `statement`; fails with "<reason> at byte <n>".
[[nodiscard]] brix::Result<std::vector<InfluxqlToken>> ScanInfluxql(std::string_view statement);

}  // namespace skelmor::testing
