// The time-series point and the batch a storage writes.
//
// A Point can only be made through NewPoint, which refuses what no back end can store faithfully:
// a point without fields, a field without a name, a non-finite number, and names or tag values
// that the line protocol cannot carry unchanged. Every Point that exists is therefore writable as
// it stands, and one bad reading cannot spoil the batch it joins. Points are immutable values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brixlib/error.hpp"
#include "brixlib/time_text.hpp"

namespace skelmor::storage {

// A field value: a number, an integer, a text or a boolean.
using FieldValue = std::variant<double, std::int64_t, std::string, bool>;
using TagMap = std::map<std::string, std::string>;
using FieldMap = std::map<std::string, FieldValue>;

class Point {
 public:
  const std::string& Name() const { return name_; }
  // Sorted by key; never holds an empty key or value.
  const TagMap& Tags() const { return tags_; }
  // Sorted by name; never empty.
  const FieldMap& Fields() const { return fields_; }
  brix::TimePoint Time() const { return time_; }

 private:
  friend brix::Result<Point> NewPoint(std::string name, TagMap tags, FieldMap fields,
                                      brix::TimePoint time);
  Point(std::string name, TagMap tags, FieldMap fields, brix::TimePoint time)
      : name_(std::move(name)), tags_(std::move(tags)), fields_(std::move(fields)), time_(time) {}

  std::string name_;
  TagMap tags_;
  FieldMap fields_;
  brix::TimePoint time_;
};

// The point builder. Takes its own copies of the tags and fields. Tags whose key or value is
// empty are left out (a storage cannot keep them). Fails with
//   "point has no fields", "point has a field with an empty name",
//   "point has an empty measurement name",
//   `field "<name>" is not a finite number`,
//   `<what> "<text>" cannot be written: <reason>` (see line_protocol.hpp).
[[nodiscard]] brix::Result<Point> NewPoint(std::string name, TagMap tags, FieldMap fields,
                                           brix::TimePoint time);

// Points for one database and one retention policy, written in order by one WriteDataPoints.
struct PointBatch {
  std::string Database;
  std::string RetentionPolicy;
  // Unit of the written time stamps: "ns" (also when empty), "u" or "us", "ms", "s", "m", "h".
  std::string Precision = "ns";
  std::string WriteConsistency;
  std::vector<Point> Points;
};

}  // namespace skelmor::storage
