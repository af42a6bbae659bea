// The line protocol of the time-series server: one text line per point,
//   measurement[,tagKey=tagValue...] fieldKey=fieldValue[,...] timestamp
// Measurement names escape commas and spaces; tag keys, tag values and field keys escape commas,
// equals signs and spaces; text field values are double-quoted with backslashes and double quotes
// escaped; integers carry the suffix i; tags are written sorted by key.
//
// The server's reader treats a backslash as escaping whatever follows it in names and tag values
// but removes it only before the characters above. A backslash at the end of a name or before
// one of those characters therefore cannot be written so that it reads back unchanged, and a
// line feed would end the line: such texts are refused when a Point is built (NewPoint), so that
// input can never change which points, tags or fields a write creates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "integration/tsdb/storage/point.hpp"

namespace skelmor::storage {

// Why `text` cannot be written as a measurement name, tag key, tag value or field key and read
// back unchanged; empty when it can. `measurement` adds the rule that a line starting with "#"
// is a comment.
std::string_view LineProtocolProblem(std::string_view text, bool measurement = false);

// Nanoseconds per unit of a write precision: "u"/"us" 1000, "ms", "s", "m", "h"; 1 for "ns",
// the empty text and anything else (the server reads unknown precisions as nanoseconds too).
std::int64_t PrecisionDivisor(std::string_view precision);

// Appends one line (with its line feed) per point; time stamps are in units of `divisor`
// nanoseconds, rounded down.
void AppendLineProtocol(std::string& out, const Point& point, std::int64_t divisor);
void AppendLineProtocol(std::string& out, std::span<const Point> points, std::string_view precision);

}  // namespace skelmor::storage
