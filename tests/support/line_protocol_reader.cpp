/*
 * Turns a line protocol body into points, or into the error of its first malformed line, dropping
 * the points read before it. ReadLineProtocol skips blank and comment lines, then creates a
 * PointReader for each point and resumes where that reader stopped. Within a point, the
 * measurement, tags, fields and time stamp are read in order, and each step leaves pos_ on the
 * delimiter that the next one tests.
 */
#include "support/line_protocol_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace skelmor::testing {
namespace {

bool isLineBlank(char c) { return c == ' ' || c == '\t' || c == '\0'; }

// Reads one point from `text` at `pos`; `pos` ends after its line.
class PointReader {
 public:
  PointReader(std::string_view text, std::size_t pos) : text_(text), pos_(pos), start_(pos) {}

  brix::Result<LinePoint> Read(std::int64_t nanosPerUnit, std::int64_t nowNs) {
    LinePoint point;
    // An equals sign does not end a measurement, so a=b v=1 has the measurement a=b.
    point.measurement = name(", ");
    if (point.measurement.empty()) return fail("missing measurement");
    while (peek() == ',') {
      ++pos_;
      std::string key = name(",= ");
      if (key.empty() || peek() != '=') return fail("missing tag key");
      ++pos_;
      std::string value = name(",= ");
      if (value.empty()) return fail("missing tag value");
      // A repeated tag key keeps its last value; field keys behave the same way.
      point.tags[std::move(key)] = std::move(value);
    }
    if (peek() != ' ') return fail("missing fields");
    skipBlanks();
    while (true) {
      std::string key = name(",= ");
      if (key.empty() || peek() != '=') return fail("missing field key");
      ++pos_;
      auto value = fieldValue();
      if (!value) return std::unexpected(value.error());
      point.fields[std::move(key)] = std::move(*value);
      // A trailing comma starts another round, where the empty name fails as a missing field key.
      if (peek() != ',') break;
      ++pos_;
    }
    // The fallback is already in nanoseconds, so it is not scaled as a written stamp is.
    point.timeNs = nowNs;
    if (peek() == ' ') {
      skipBlanks();
      const std::size_t begin = pos_;
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      std::int64_t stamp = 0;
      std::string_view digits = text_.substr(begin, pos_ - begin);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
      // The whole rest of the line must be one integer. A blank after the fields with no digits
      // behind it, or a carriage return after the digits, fails here.
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        return fail("bad timestamp");
      }
      point.timeNs = stamp * nanosPerUnit;
    }
    // Catches bytes directly behind a closing quote, as in v="a"b. Unquoted values cannot leave
    // any, because they run to a comma, a space or the line's end.
    if (pos_ < text_.size() && text_[pos_] != '\n') return fail("invalid field format");
    if (pos_ < text_.size()) ++pos_;
    return point;
  }

  std::size_t Pos() const { return pos_; }

 private:
  // The end of the text reads as a line feed, so a last line without one needs no special case.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\n'; }

  // Like the server, skips spaces, tabs and NUL bytes between the sections of a line.
  void skipBlanks() {
    while (pos_ < text_.size() && isLineBlank(text_[pos_])) ++pos_;
  }

  // A name or tag value up to an unescaped character of `stops` or the line's end; a backslash
  // before a character of `stops` escapes it, any other backslash stays.
  std::string name(std::string_view stops) {
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '\n' &&
           stops.find(text_[pos_]) == std::string_view::npos) {
      // The backslash is dropped only before a stop character and cannot itself be escaped: a\\,b
      // reads as a\,b, the first backslash staying and the second escaping the comma.
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size() &&
          stops.find(text_[pos_ + 1]) != std::string_view::npos) {
        ++pos_;
      }
      out += text_[pos_++];
    }
    return out;
  }

  // The form of the value decides its type: a leading quote gives text, then come the boolean
  // words, then the suffixes, and what remains must be a float. So 3 is a double, 3i an int64 and
  // 3u a uint64.
  brix::Result<LineFieldValue> fieldValue() {
    if (peek() == '"') {
      std::string out;
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] != '"') {
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size() &&
            (text_[pos_ + 1] == '"' || text_[pos_ + 1] == '\\')) {
          ++pos_;
        }
        out += text_[pos_++];
      }
      if (pos_ >= text_.size()) return fail("unbalanced quotes");
      ++pos_;
      return out;
    }
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != ' ' && text_[pos_] != '\n') {
      ++pos_;
    }
    std::string_view raw = text_.substr(begin, pos_ - begin);
    if (raw.empty()) return fail("missing field value");
    for (std::string_view word : {"t", "T", "true", "True", "TRUE"}) {
      if (raw == word) return true;
    }
    for (std::string_view word : {"f", "F", "false", "False", "FALSE"}) {
      if (raw == word) return false;
    }
    if (raw.back() == 'i' || raw.back() == 'u') {
      std::string_view digits = raw.substr(0, raw.size() - 1);
      const char* last = digits.data() + digits.size();
      if (raw.back() == 'i') {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), last, n);
        // The digits must be consumed to the end and fit the type: 1.5i stops at the dot and
        // fails, and 9223372036854775808 fails with i but is accepted with u. The unsigned branch
        // also rejects -1u.
        if (ec == std::errc() && end == last) return n;
      } else {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), last, n);
        if (ec == std::errc() && end == last) return n;
      }
      return fail("invalid number");
    }
    // strtod needs a terminating NUL, which a view into the body does not have.
    const std::string copy(raw);
    char* end = nullptr;
    const double number = std::strtod(copy.c_str(), &end);
    // strtod accepts more than the protocol does: 0x10 is refused for its x, and 1e999 because it
    // overflows to infinity.
    if (end != copy.c_str() + copy.size() || !std::isfinite(number) ||
        copy.find_first_of("nNxX") != std::string::npos) {
      return fail("invalid number");
    }
    return number;
  }

  // Quotes the line from its first byte to the first line feed, so a text value spanning lines
  // shows only its first part.
  std::unexpected<brix::Error> fail(std::string_view reason) const {
    std::size_t end = text_.find('\n', start_);
    if (end == std::string_view::npos) end = text_.size();
    return brix::Fail("unable to parse '{}': {}", text_.substr(start_, end - start_), reason);
  }

  std::string_view text_;
  std::size_t pos_;
  const std::size_t start_;
};

}  // namespace

std::string_view LineFieldTypeName(const LineFieldValue& value) {
  // The order must match the alternatives of LineFieldValue, because index() selects the name.
  static constexpr std::string_view kNames[] = {"float", "integer", "unsigned", "string",
                                                "boolean"};
  return kNames[value.index()];
}

brix::Result<std::vector<LinePoint>> ReadLineProtocol(std::string_view body,
                                                      std::int64_t nanosPerUnit,
                                                      std::int64_t nowNs) {
  std::vector<LinePoint> points;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const char c = body[pos];
    // A carriage return counts as blank only directly before a line feed, which lets empty CRLF
    // lines through.
    if (c == '\n' || isLineBlank(c) ||
        (c == '\r' && pos + 1 < body.size() && body[pos + 1] == '\n')) {
      ++pos;
      continue;
    }
    if (c == '#') {
      // Leaves pos on the line feed, which the next round skips; a comment without one ends the
      // body.
      pos = body.find('\n', pos);
      if (pos == std::string_view::npos) break;
      continue;
    }
    PointReader reader(body, pos);
    auto point = reader.Read(nanosPerUnit, nowNs);
    if (!point) return std::unexpected(point.error());
    points.push_back(std::move(*point));
    // A successful Read has consumed at least a measurement, so the loop always advances.
    pos = reader.Pos();
  }
  return points;
}

}  // namespace skelmor::testing
