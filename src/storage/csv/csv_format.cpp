/*
 * Turns a point into a row of text columns and writes rows as CSV records. CsvColumns picks the
 * columns and uses ValueText for the value; AppendCsvRecord then joins them, quoting each field
 * only where needsQuotes asks for it. The functions keep no state, and records are added to the
 * end of the caller's string.
 */
#include "storage/csv/csv_format.hpp"

#include <charconv>
#include <chrono>
#include <type_traits>

#include "brixlib/json_text.hpp"

namespace skelmor::storage {
namespace {

// The shortest scientific form is made first, because its exponent decides the result: 1234567
// gives 1.234567e+06 and stays so, while 0.0001 has exponent -4 and is written again as 0.0001.
std::string numberText(double value) {
  char text[64];
  auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  std::string_view scientific(text, static_cast<std::size_t>(end - text));
  // Infinity and NaN have no 'e': npos + 1 wraps to 0, the whole text is taken, no number is read
  // from it and the exponent stays 0.
  std::string_view exponentText = scientific.substr(scientific.find('e') + 1);
  // from_chars accepts no leading plus; left in, it would make 1e+06 read as exponent 0.
  if (exponentText.starts_with('+')) exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(scientific);
  end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  return std::string(text, static_cast<std::size_t>(end - text));
}

// The code point of a UTF-8 sequence known to be well formed.
char32_t decode(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  // The lead byte holds 5, 4 or 3 bits of the code point for 2, 3 or 4 bytes, and each later byte
  // adds 6. C2 A0 gives 2, then 2 * 64 + 0x20 = 0xA0.
  char32_t cp = sequence.size() == 2   ? lead & 0x1Fu
                : sequence.size() == 3 ? lead & 0x0Fu
                                       : lead & 0x07u;
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3Fu);
  }
  return cp;
}

// Unicode white space: tab to carriage return, space, next line, no-break space, and the
// separators of the Zs, Zl and Zp categories.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The field must not be empty; needsQuotes returns before this call if it is.
bool beginsWithWhiteSpace(std::string_view field) {
  const auto first = static_cast<unsigned char>(field[0]);
  if (first < 0x80) return isWhiteSpace(first);
  const std::size_t length = brix::json_text::Utf8SequenceLength(field, 0);
  // Only a sequence longer than one byte is decoded; otherwise a non-ASCII first byte counts as no
  // white space.
  return length > 1 && isWhiteSpace(decode(field.substr(0, length)));
}

bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return beginsWithWhiteSpace(field);
}

void appendField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // Doubles an inner quote: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

template <typename Text>
void appendRecord(std::string& out, std::span<const Text> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    appendField(out, fields[i]);
  }
  out += '\n';
}

}  // namespace

std::string ValueText(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          return numberText(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          // Takes every remaining alternative, which must therefore convert to std::string or the
          // build fails.
          return v;
        }
      },
      value);
}

std::array<std::string, kCsvHeaders.size()> CsvColumns(const Point& point) {
  auto tag = [&point](const char* key) {
    auto found = point.Tags().find(key);
    return found == point.Tags().end() ? std::string() : found->second;
  };
  // Rounds down, so half a second before 1970 gives -1, not 0.
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(point.Time().time_since_epoch()).count();
  std::string value, unit;
  if (auto found = point.Fields().find("value"); found != point.Fields().end()) {
    value = ValueText(found->second);
  }
  if (auto found = point.Fields().find("unit"); found != point.Fields().end()) {
    if (const auto* text = std::get_if<std::string>(&found->second)) unit = *text;
  }
  // The order must match kCsvHeaders. The compiler would not notice swapped columns, and a
  // left-out one would just leave the last column empty.
  return {point.Name(), std::to_string(seconds), tag("dev_id"),  tag("dev_type"),
          tag("dir"),   tag("location_id"),      tag("service"), tag("src"),
          tag("topic"), std::move(value),        std::move(unit)};
}

void AppendCsvRecord(std::string& out, std::span<const std::string> fields) {
  appendRecord(out, fields);
}

void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields) {
  appendRecord(out, fields);
}

}  // namespace skelmor::storage
