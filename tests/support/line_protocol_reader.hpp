// A reader of the time-series line protocol, written apart from the service's writer so that the
// fake server checks what the writer produces instead of trusting it.
//
//   measurement[,tagKey=tagValue...] fieldKey=fieldValue[,...] [timestamp]
//
// Names and tag values take a backslash before a comma or a space (and, in tag and field keys
// and tag values, an equals sign) as escaping it; any other backslash stays. Text field values
// are double-quoted with \" and \\ escaped and may span lines. Numbers are floats, integers
// (suffix i) or unsigned integers (suffix u); booleans t, T, true, True, TRUE, f, F, false,
// False, FALSE. Blank lines and lines starting with # are skipped; spaces, tabs and NUL bytes
// before a line, its fields and its time stamp are skipped, as the server does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brixlib/error.hpp"

namespace skelmor::testing {

using LineFieldValue = std::variant<double, std::int64_t, std::uint64_t, std::string, bool>;

struct LinePoint {
  std::string measurement;
  std::map<std::string, std::string> tags;
  std::map<std::string, LineFieldValue> fields;
  std::int64_t timeNs = 0;
};

// "float", "integer", "unsigned", "string", "boolean"
std::string_view LineFieldTypeName(const LineFieldValue& value);

// The points of `body`; time stamps are multiplied by `nanosPerUnit`, and a point without one
// gets `nowNs`. The first malformed line fails the whole body with
// "unable to parse '<line>': <reason>".
[[nodiscard]] brix::Result<std::vector<LinePoint>> ReadLineProtocol(std::string_view body,
                                                                    std::int64_t nanosPerUnit,
                                                                    std::int64_t nowNs);

}  // namespace skelmor::testing
