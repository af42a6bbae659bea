/*
 * Turns the loosely typed cells of a query answer into instants and floats, and walks the rows
 * that hold them. A read takes two steps: numberText lets only JSON number text through, then
 * readSeconds or readFloat converts it and refuses leftover characters and values out of range.
 * Both describe a failure as a CellError, which orWarn turns into one warning line and an empty
 * optional. No state is kept between calls.
 */
#include "api/energy/energy_rows.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <variant>

#include "brixlib/log.hpp"

namespace skelmor::api {
namespace {

using storage::QueryValue;

// Why a cell could not be read: `wrongType` when it is no JSON number (its type name and value
// are then in the text), else the number did not convert.
struct CellError {
  bool wrongType = false;
  std::string text;
};

using storage::RawJson;

// Ends with std::get on the text alternative, so a further kind of cell added to QueryValue needs
// its own branch above it, or std::get throws.
std::string cellText(const QueryValue& cell) {
  if (std::holds_alternative<std::nullptr_t>(cell)) return "<nil>";
  if (const bool* b = std::get_if<bool>(&cell)) return *b ? "true" : "false";
  if (const RawJson* raw = std::get_if<RawJson>(&cell)) return raw->text;
  return std::get<std::string>(cell);
}

// The cell's text when it is a JSON number (raw JSON cells may also be arrays or objects).
std::expected<std::string_view, CellError> numberText(const QueryValue& cell) {
  if (const RawJson* raw = std::get_if<RawJson>(&cell)) {
    // In JSON only a number starts with a minus sign or a digit, so the first character decides;
    // "[1,2]" falls through to the type error. The returned view borrows the cell's text, so the
    // cell must outlive it.
    if (!raw->text.empty() &&
        (raw->text.front() == '-' || (raw->text.front() >= '0' && raw->text.front() <= '9'))) {
      return raw->text;
    }
  }
  std::string_view type = storage::QueryValueTypeName(cell);
  if (std::holds_alternative<RawJson>(cell)) type = "json";
  return std::unexpected(CellError{true, fmt::format("type={} {}", type, cellText(cell))});
}

CellError conversionError(std::string_view text, std::errc ec) {
  return CellError{false, fmt::format("parsing {:?}: {}", text,
                                      ec == std::errc::result_out_of_range ? "value out of range"
                                                                           : "invalid syntax")};
}

std::expected<brix::TimePoint, CellError> readSeconds(const QueryValue& cell) {
  auto text = numberText(cell);
  if (!text) return std::unexpected(text.error());
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // from_chars reports success when it stops early: "1714557600.5" gives 1714557600 with `end` at
  // the dot. Comparing `end` with the end of the text turns that into invalid syntax.
  if (ec == std::errc() && end != text->data() + text->size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return std::unexpected(conversionError(*text, ec));
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(brix::TimePoint::max().time_since_epoch())
          .count();
  // Checked before the time point is built, because scaling a larger count to nanoseconds would
  // overflow.
  if (seconds > kLimit || seconds < -kLimit) {
    return std::unexpected(conversionError(*text, std::errc::result_out_of_range));
  }
  return brix::TimePoint(std::chrono::seconds(seconds));
}

std::expected<double, CellError> readFloat(const QueryValue& cell) {
  auto text = numberText(cell);
  if (!text) return std::unexpected(text.error());
  double value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec == std::errc() && end != text->data() + text->size()) ec = std::errc::invalid_argument;
  // from_chars also accepts "-inf", which passes the first-character test in numberText, so
  // infinity is refused here.
  if (ec == std::errc() && !std::isfinite(value)) ec = std::errc::result_out_of_range;
  if (ec != std::errc()) return std::unexpected(conversionError(*text, ec));
  return value;
}

template <class T>
std::optional<T> orWarn(std::expected<T, CellError> read, std::string_view what,
                        std::string_view positions) {
  if (read) return *read;
  if (read.error().wrongType) {
    brix::log::Warn("Invalid {} {}: {}", what, positions, read.error().text);
  } else {
    brix::log::Warn("Can't convert {} {}: {}", what, positions, read.error().text);
  }
  return std::nullopt;
}

}  // namespace

void ForEachRow(const std::vector<storage::QueryResult>& results,
                const std::function<bool(const RowPosition&, const Row&)>& visit) {
  // One position object is advanced in place and passed by reference; a visitor that wants to keep
  // it must copy it.
  RowPosition pos;
  for (pos.result = 0; pos.result < results.size(); ++pos.result) {
    const auto& series = results[pos.result].Series;
    for (pos.series = 0; pos.series < series.size(); ++pos.series) {
      const auto& rows = series[pos.series].Values;
      for (pos.row = 0; pos.row < rows.size(); ++pos.row) {
        if (!visit(pos, rows[pos.row])) return;
      }
    }
  }
}

std::optional<brix::TimePoint> ReadStartCell(const QueryValue& cell, std::string_view positions) {
  return orWarn(readSeconds(cell), "time", positions);
}

std::optional<double> ReadSumCell(const QueryValue& cell, std::string_view positions) {
  return orWarn(readFloat(cell), "value", positions);
}

std::string RowText(const Row& row) {
  std::string out = "[";
  for (std::size_t i = 0; i < row.size(); ++i) {
    // The separator goes before each cell but the first, so an empty row gives "[]".
    if (i > 0) out += ' ';
    out += cellText(row[i]);
  }
  return out + "]";
}

}  // namespace skelmor::api
