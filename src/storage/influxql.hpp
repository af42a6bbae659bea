// Writing outside input into InfluxQL statements so that it can only ever be the one name or
// value it stands for: names become quoted identifiers, values quoted string literals, and the
// few parts that cannot be quoted (durations, function names, tag keys, fill options, numbers)
// are checked against their grammar before a statement is built.
#pragma once

#include <string>
#include <string_view>

#include "brixlib/error.hpp"

namespace skelmor::storage {

// "name" with backslashes and double quotes escaped and line feeds written as \n.
std::string QuoteIdentifier(std::string_view name);
// 'text' with backslashes and single quotes escaped and line feeds written as \n.
std::string QuoteString(std::string_view text);

// One or more groups of a decimal integer and a unit (ns, u, µ, ms, s, m, h, d, w), or INF.
bool IsDurationLiteral(std::string_view text);
// Letters, digits and underscores only, at least one.
bool IsPlainName(std::string_view text);
// An optional sign and at least one digit.
bool IsDecimalInteger(std::string_view text);
// null, none, previous, linear, or a decimal number.
bool IsFillOption(std::string_view text);

// `<what> "<text>" is not a duration literal` unless IsDurationLiteral(text).
[[nodiscard]] brix::Result<void> CheckDuration(std::string_view what, std::string_view text);
// `<what> "<text>" may hold only letters, digits and underscores` unless IsPlainName(text).
[[nodiscard]] brix::Result<void> CheckPlainName(std::string_view what, std::string_view text);

}  // namespace skelmor::storage
