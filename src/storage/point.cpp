/*
 * Builds a Point from loose parts, or says why it cannot be written. Empty names and missing
 * fields are refused first, then each text goes through checkText, which asks LineProtocolProblem
 * about it for the part it will fill. The first problem found ends the call, so an error names one
 * fault only.
 */
#include "storage/point.hpp"

#include <cmath>

#include "storage/line_protocol.hpp"

namespace skelmor::storage {
namespace {

[[nodiscard]] brix::Result<void> checkText(std::string_view what, std::string_view text,
                                           LinePart part) {
  std::string_view problem = LineProtocolProblem(text, part);
  if (problem.empty()) return {};
  return brix::Fail("{} {:?} cannot be written: {}", what, text, problem);
}

}  // namespace

brix::Result<Point> NewPoint(std::string name, TagMap tags, FieldMap fields, brix::TimePoint time) {
  if (name.empty()) return brix::Fail("point has an empty measurement name");
  if (fields.empty()) return brix::Fail("point has no fields");
  if (auto ok = checkText("measurement name", name, LinePart::Measurement); !ok) {
    return std::unexpected(ok.error());
  }
  // Runs before the tag loop, so a tag with an empty value is dropped even if its key could not be
  // written.
  std::erase_if(tags, [](const auto& tag) { return tag.first.empty() || tag.second.empty(); });
  for (const auto& [key, value] : tags) {
    if (auto ok = checkText("tag key", key, LinePart::TagKey); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = checkText("tag value", value, LinePart::TagValue); !ok) {
      return std::unexpected(ok.error());
    }
  }
  for (const auto& [key, value] : fields) {
    if (key.empty()) return brix::Fail("point has a field with an empty name");
    if (auto ok = checkText("field name", key, LinePart::FieldKey); !ok) {
      return std::unexpected(ok.error());
    }
    // Only doubles can be NaN or infinite; the other alternatives give a null pointer here and
    // pass.
    if (const double* number = std::get_if<double>(&value); number && !std::isfinite(*number)) {
      return brix::Fail("field {:?} is not a finite number", key);
    }
  }
  return Point(std::move(name), std::move(tags), std::move(fields), time);
}

}  // namespace skelmor::storage
