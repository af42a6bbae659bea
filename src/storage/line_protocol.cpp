/*
 * Turns points into line protocol text, appending to a buffer the caller owns and leaving its
 * earlier content in place. The batch overload resolves the precision to a divisor once and passes
 * it to the single-point overload, which writes measurement, tags, fields and time stamp in that
 * order. Escaping is driven by one lookup table per part of the line. LineProtocolProblem covers
 * the names and tag texts that escaping cannot preserve, so it has to be consulted before a point
 * gets this far.
 */
#include "storage/line_protocol.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include "brixlib/json_text.hpp"

namespace skelmor::storage {
namespace {

// The characters escaped with a backslash in each part of a line.
struct EscapeSet {
  std::array<bool, 256> special{};
  constexpr explicit EscapeSet(std::string_view chars) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    for (char c : chars) special[static_cast<unsigned char>(c)] = true;
  }
};
constexpr EscapeSet kMeasurementSpecial(", ");
constexpr EscapeSet kKeySpecial(",= ");
constexpr EscapeSet kStringSpecial("\"\\");

// Appends `text` with a backslash before every character of `set`, copying runs without one in
// one go.
void appendEscaped(std::string& out, std::string_view text, const EscapeSet& set) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!set.special[static_cast<unsigned char>(text[i])]) continue;
    out.append(text.data() + start, i - start);
    out += '\\';
    // The run restarts at the special character itself, so that character is copied with the next
    // run: "a,b" goes out as "a", a backslash, then ",b".
    start = i;
  }
  out.append(text.data() + start, text.size() - start);
}

void appendInteger(std::string& out, std::int64_t value) {
  fmt::format_int text(value);
  out.append(text.data(), text.size());
}

// The suffix or quotes tell the server the field type: the double 1.0 is written as 1, the integer
// 1 as 1i and the text 1 as "1". Losing the i would turn integer fields into floats.
void appendField(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          // The shortest text that reads back as the same double.
          char text[32];
          // The shortest form of a double takes at most 24 characters, so the buffer always
          // suffices and the error code is not examined.
          auto end = std::to_chars(text, text + sizeof text, v).ptr;
          out.append(text, static_cast<std::size_t>(end - text));
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          appendInteger(out, v);
          out += 'i';
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else {
          out += '"';
          appendEscaped(out, v, kStringSpecial);
          out += '"';
        }
      },
      value);
}

// Division in C++ truncates toward zero, which would round times before 1970 up. With a = -1500
// and b = 1000 the quotient is -1 with a remainder, so the result is -2.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// The returned reason views a string literal and stays valid indefinitely. An empty text passes
// each check.
std::string_view LineProtocolProblem(std::string_view text, LinePart part) {
  const bool leading = part == LinePart::Measurement || part == LinePart::FieldKey;
  if (part == LinePart::Measurement && !text.empty() && text.front() == '#') {
    return "it starts with #";
  }
  if (leading && !text.empty() && (text.front() == '\t' || text.front() == '\0')) {
    return "it starts with a tab or NUL";
  }
  if (leading) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = brix::json_text::Utf8SequenceLength(text, i);
      if (n == 0) return "it is not UTF-8";
      i += n;
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') return "it holds a line feed";
    // A backslash before an ordinary character reads back unchanged, so a\b is accepted, while
    // a\,b and a trailing backslash are refused.
    if (text[i] == '\\' &&
        (i + 1 == text.size() || std::string_view(",= \"\\").find(text[i + 1]) != std::string_view::npos)) {
      return "it holds a backslash at its end or before a comma, space, equals sign, double quote "
             "or backslash";
    }
  }
  return {};
}

std::int64_t PrecisionDivisor(std::string_view precision) {
  if (precision == "u" || precision == "us") return 1'000;
  if (precision == "ms") return 1'000'000;
  if (precision == "s") return 1'000'000'000;
  if (precision == "m") return 60'000'000'000;
  if (precision == "h") return 3'600'000'000'000;
  return 1;
}

void AppendLineProtocol(std::string& out, const Point& point, std::int64_t divisor) {
  appendEscaped(out, point.Name(), kMeasurementSpecial);
  // Tags go out in the order the point holds them; nothing is sorted here.
  for (const auto& [key, value] : point.Tags()) {
    out += ',';
    appendEscaped(out, key, kKeySpecial);
    out += '=';
    appendEscaped(out, value, kKeySpecial);
  }
  // A space divides tags from fields, and commas divide the fields, so the separator changes after
  // the first one.
  char separator = ' ';
  for (const auto& [key, value] : point.Fields()) {
    out += separator;
    separator = ',';
    appendEscaped(out, key, kKeySpecial);
    out += '=';
    appendField(out, value);
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(point.Time().time_since_epoch());
  out += ' ';
  // At millisecond precision 1700000000123456789 ns is written as 1700000000123.
  appendInteger(out, floorDiv(nanos.count(), divisor));
  out += '\n';
}

void AppendLineProtocol(std::string& out, std::span<const Point> points, std::string_view precision) {
  const std::int64_t divisor = PrecisionDivisor(precision);
  for (const Point& point : points) AppendLineProtocol(out, point, divisor);
}

}  // namespace skelmor::storage
