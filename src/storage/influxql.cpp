/*
 * Prepares text for InfluxQL statements in two ways. Names and string values go through one shared
 * quoting routine that differs only in the quote character, while parts that must stand bare are
 * tested by the Is... predicates. The Check... functions wrap two of those predicates and turn a
 * false answer into an error naming the offending argument. Nothing here keeps state, so the calls
 * need no order.
 */
#include "storage/influxql.hpp"

#include <array>
#include <cctype>

namespace skelmor::storage {
namespace {

// Compares ranges directly because std::isdigit is undefined for negative char values, which bytes
// of UTF-8 text can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the input once, so backslashes it adds are never escaped again. Only the enclosing quote
// character is escaped: a"b becomes "a\"b" as an identifier but 'a"b' as a string.
std::string quote(std::string_view text, char quoteChar) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quoteChar;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == quoteChar) out += '\\';
    out += c;
  }
  out += quoteChar;
  return out;
}

// Length of the digits at the start of `text`.
std::size_t digitRun(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return n;
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) { return quote(name, '"'); }

std::string QuoteString(std::string_view text) { return quote(text, '\''); }

bool IsDurationLiteral(std::string_view text) {
  if (text.size() == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'i' &&
      std::tolower(static_cast<unsigned char>(text[1])) == 'n' &&
      std::tolower(static_cast<unsigned char>(text[2])) == 'f') {
    return true;
  }
  // Two-letter units first, so that 5ms is not read as 5m followed by "s".
  static constexpr std::array<std::string_view, 9> kUnits{"ns", "ms", "\xC2\xB5", "u", "s", "m", "h", "d", "w"};
  if (text.empty()) return false;
  // Each round consumes one number and one unit: "1h30m" loses "1h", then "30m", and succeeds.
  // "30" fails for want of a unit and "-5m" for want of a leading digit.
  while (!text.empty()) {
    std::size_t digits = digitRun(text);
    if (digits == 0) return false;
    text.remove_prefix(digits);
    bool matched = false;
    for (std::string_view unit : kUnits) {
      if (text.starts_with(unit)) {
        text.remove_prefix(unit.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

bool IsPlainName(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// Checks form, not range: a number too long for 64 bits passes, while a lone sign fails.
bool IsDecimalInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && digitRun(text) == text.size();
}

// Keywords must be lower case. Numbers need digits on both sides of a point, so "-1.5" passes, but
// "1.", ".5", "+1" and "1e3" do not.
bool IsFillOption(std::string_view text) {
  if (text == "null" || text == "none" || text == "previous" || text == "linear") return true;
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  std::size_t whole = digitRun(text);
  if (whole == 0) return false;
  text.remove_prefix(whole);
  if (text.empty()) return true;
  if (text.front() != '.') return false;
  text.remove_prefix(1);
  return !text.empty() && digitRun(text) == text.size();
}

brix::Result<void> CheckDuration(std::string_view what, std::string_view text) {
  if (IsDurationLiteral(text)) return {};
  return brix::Fail("{} {:?} is not a duration literal", what, text);
}

brix::Result<void> CheckPlainName(std::string_view what, std::string_view text) {
  if (IsPlainName(text)) return {};
  return brix::Fail("{} {:?} may hold only letters, digits and underscores", what, text);
}

}  // namespace skelmor::storage
