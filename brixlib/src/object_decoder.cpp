/*
 * Supplies the parts of JSON decoding that do not depend on the target type: bounded parsing, key
 * comparison, time text and error paths. ParseJsonText scans the nesting depth before it lets the
 * parser build a tree, and turns parser exceptions into error values. A Failure gathers its path
 * from the inside out through PrependKey and PrependIndex, and FailureError then words it.
 */
#include "brixlib/object_decoder.hpp"

#include <algorithm>


namespace brix::json_detail {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The deepest nesting of arrays and objects in `text`, counted without parsing: the tree the
// parser builds is later copied and destroyed recursively, so depth is bounded before parsing.
bool deeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string and brackets
        // after it are not counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[1]]" passes and "[[[" stops at its third bracket.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored, or the unsigned count would wrap; the
      // parser reports such text.
      --depth;
    }
  }
  return false;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest says what and where.
std::string_view withoutExceptionId(std::string_view what) {
  if (!what.starts_with("[json.exception.")) return what;
  auto end = what.find("] ");
  return end == std::string_view::npos ? what : what.substr(end + 2);
}

std::string joinPath(std::string_view head, const std::string& rest) {
  // An index attaches without a dot: "items" and "[2].id" give "items[2].id", while "a" and "b"
  // give "a.b".
  if (rest.empty() || rest.front() == '[') return std::string(head) + rest;
  return std::string(head) + "." + rest;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

void PrependKey(Failure& f, std::string_view key) { f.path = joinPath(key, f.path); }

void PrependIndex(Failure& f, std::string_view index) {
  f.path = joinPath(fmt::format("[{}]", index), f.path);
}

Error FailureError(const Failure& f) {
  if (f.path.empty()) return Error::New("json: cannot unmarshal {} into value of type {}", f.what, f.type);
  return Error::New("json: cannot unmarshal {} into field \"{}\" of type {}", f.what, f.path, f.type);
}

Result<nlohmann::json> ParseJsonText(std::string_view text) {
  if (deeperThan(text, kMaxJsonDepth)) {
    return Fail("json: nesting deeper than {} levels", kMaxJsonDepth);
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: {}", withoutExceptionId(e.what()));
  }
}

std::string TimeText(TimePoint t) { return FormatRFC3339(t, Zone::Utc, Fraction::TrimmedNanos); }

Result<TimePoint> ParseJsonTime(std::string_view text) {
  return ParseTimeText(text, kRFC3339);
}

}  // namespace brix::json_detail
