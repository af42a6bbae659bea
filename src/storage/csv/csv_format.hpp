// The records of a CSV bucket file: the columns, the text of a value and the field quoting.
//
// Fields are separated by commas and a record ends with one line feed. A field is enclosed in
// double quotes (each double quote inside doubled) when it holds a comma, a double quote, a
// carriage return or a line feed, when it begins with a white-space character, or when it is
// exactly `\.`; an empty field is never quoted.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "storage/point.hpp"

namespace skelmor::storage {

// The header row; also the order of every record's columns.
inline constexpr std::array<std::string_view, 11> kCsvHeaders = {
    "name",    "time", "dev_id", "dev_type", "dir", "location_id",
    "service", "src",  "topic",  "value",    "unit"};

// The default text form of a value. A number is written with the fewest digits that read back as
// the same value, in exponent form (1e+06, 1.234567e+06, 1e-05) when its decimal exponent is
// below -4 or at least 6; an integer in decimal; a boolean as true or false; text unchanged.
std::string ValueText(const FieldValue& value);

// The columns of a point: measurement name, Unix seconds, the tags dev_id, dev_type, dir,
// location_id, service, src and topic, the field "value" and the field "unit" when it is text.
// Whatever is missing is an empty column; other tags and fields are not written.
std::array<std::string, kCsvHeaders.size()> CsvColumns(const Point& point);

// Appends the fields as one record, line feed included.
void AppendCsvRecord(std::string& out, std::span<const std::string> fields);
void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields);

}  // namespace skelmor::storage
