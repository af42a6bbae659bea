// The line protocol of the time-series server: one text line per point,
//   measurement[,tagKey=tagValue...] fieldKey=fieldValue[,...] timestamp
// Measurement names escape commas and spaces; tag keys, tag values and field keys escape commas,
// equals signs and spaces; text field values are double-quoted with backslashes and double quotes
// escaped; integers carry the suffix i; tags are written sorted by key.
//
// The server's reader treats a backslash as escaping whatever follows it in names and tag values
// but removes it only before the characters above. A backslash at the end of a name or before
// one of those characters therefore cannot be written so that it reads back unchanged, and a
// line feed would end the line. The reader also skips tabs and NUL bytes before a line's
// measurement and before its first field key, so a measurement name or field key that starts with
// one would lose it. The server refuses a whole write when a measurement name or field key is not
// UTF-8. Such texts are refused when a Point is built (NewPoint), so that input can never change
// which points, tags or fields a write creates, nor spoil the batch it joins. Tag keys and values
// that are not UTF-8 are written as they are: the server stores them, but its answers show each
// such byte as U+FFFD and a statement cannot name them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "storage/point.hpp"

namespace skelmor::storage {

// Where a text stands in a line.
enum class LinePart { Measurement, TagKey, TagValue, FieldKey };

// Why `text` cannot be written as that part of a line and read back unchanged; empty when it
// can. A measurement name may not start with "#" (a comment line); a measurement name or field
// key may not start with a tab or NUL and must be UTF-8.
std::string_view LineProtocolProblem(std::string_view text, LinePart part);

// Nanoseconds per unit of a write precision: "u"/"us" 1000, "ms", "s", "m", "h"; 1 for "ns",
// the empty text and anything else (the server reads unknown precisions as nanoseconds too).
std::int64_t PrecisionDivisor(std::string_view precision);

// Appends one line (with its line feed) per point; time stamps are in units of `divisor`
// nanoseconds, rounded down.
void AppendLineProtocol(std::string& out, const Point& point, std::int64_t divisor);
void AppendLineProtocol(std::string& out, std::span<const Point> points, std::string_view precision);

}  // namespace skelmor::storage
