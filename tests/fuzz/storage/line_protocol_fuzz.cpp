// Fuzz target: points built from arbitrary texts, written as line protocol and read back with the
// tests' own reader (tests/support/line_protocol_reader). Aborts (a finding) when
//  - NewPoint accepts a point that does not read back as exactly that point: the same
//    measurement, tags (those with an empty key or value left out), fields with their types and
//    values, and time stamp in the write's precision;
//  - the write of that point followed by a fixed point does not read as exactly two points with
//    the fixed one intact (a text that ends a line or opens a field early);
//  - NewPoint refuses a point that breaks none of the writing rules, or accepts one that breaks
//    one (the rules: a measurement name, field keys, no empty name, at least one field, finite
//    numbers, no line feed, no backslash at the end or before , = space " \, no leading # in a
//    measurement name, no leading tab or NUL in a measurement name or field key, and those two
//    UTF-8).
//
// Input: texts separated by the byte 0x1F (fuzz_support.hpp): the measurement, then pairs of a
// kind-and-key text and a value text. Kinds (the key's first byte): t tag, s text field, f float
// field (value read by from_chars), i integer field, b boolean field ("1" is true), p precision
// (value), n time in nanoseconds (value).
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brixlib/json_text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "storage/line_protocol.hpp"
#include "storage/point.hpp"
#include "support/line_protocol_reader.hpp"

namespace {

using namespace skelmor::storage;
using skelmor::testing::LineFieldValue;
using skelmor::testing::LinePoint;

template <class T>
T number(std::string_view text) {
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

bool breaksRules(std::string_view text, bool measurement, bool leadingMatters) {
  if (text.empty()) return false;
  if (measurement && text.front() == '#') return true;
  if (leadingMatters && (text.front() == '\t' || text.front() == '\0')) return true;
  if (leadingMatters && brix::json_text::ReplaceInvalidUtf8(text) != text) return true;
  if (text.find('\n') != std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (i + 1 == text.size()) return true;
    const char next = text[i + 1];
    if (next == ',' || next == '=' || next == ' ' || next == '"' || next == '\\') return true;
  }
  return false;
}

bool sameField(const FieldValue& written, const LineFieldValue& read) {
  if (const auto* d = std::get_if<double>(&written)) {
    const auto* r = std::get_if<double>(&read);
    return r && *r == *d;
  }
  if (const auto* i = std::get_if<std::int64_t>(&written)) {
    const auto* r = std::get_if<std::int64_t>(&read);
    return r && *r == *i;
  }
  if (const auto* s = std::get_if<std::string>(&written)) {
    const auto* r = std::get_if<std::string>(&read);
    return r && *r == *s;
  }
  const auto* r = std::get_if<bool>(&read);
  return r && *r == std::get<bool>(written);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  skelmor::fuzz::FuzzTexts texts(data, size);
  const std::string name(texts.Next());
  TagMap tags;
  FieldMap fields;
  std::string precision = "ns";
  std::int64_t nanos = 0;
  while (!texts.Done()) {
    const std::string_view kindKey = texts.Next();
    const std::string_view value = texts.Next();
    if (kindKey.empty()) continue;
    const std::string key(kindKey.substr(1));
    switch (kindKey.front()) {
      case 't':
        tags[key] = std::string(value);
        break;
      case 's':
        fields[key] = std::string(value);
        break;
      case 'f':
        fields[key] = number<double>(value);
        break;
      case 'i':
        fields[key] = number<std::int64_t>(value);
        break;
      case 'b':
        fields[key] = value == "1";
        break;
      case 'p':
        precision = std::string(value);
        break;
      case 'n':
        nanos = number<std::int64_t>(value);
        break;
      default:
        break;
    }
  }

  bool expectRefusal = name.empty() || fields.empty() || breaksRules(name, true, true);
  for (const auto& [key, value] : tags) {
    if (!key.empty() && !value.empty()) {
      expectRefusal =
          expectRefusal || breaksRules(key, false, false) || breaksRules(value, false, false);
    }
  }
  for (const auto& [key, value] : fields) {
    const double* d = std::get_if<double>(&value);
    expectRefusal =
        expectRefusal || key.empty() || breaksRules(key, false, true) || (d && !std::isfinite(*d));
  }

  const brix::TimePoint time{std::chrono::nanoseconds(nanos)};
  auto point = NewPoint(name, tags, fields, time);
  if (point.has_value() == expectRefusal) std::abort();
  if (!point) return 0;

  auto fixed = NewPoint("fixed", {{"k", "v"}}, {{"f", std::int64_t{1}}}, brix::TimePoint{});
  std::string body;
  const std::int64_t divisor = PrecisionDivisor(precision);
  AppendLineProtocol(body, *point, divisor);
  AppendLineProtocol(body, *fixed, divisor);

  auto read = skelmor::testing::ReadLineProtocol(body, 1, 0);
  if (!read || read->size() != 2) std::abort();
  const LinePoint& back = (*read)[0];
  if (back.measurement != point->Name() || back.tags != point->Tags()) std::abort();
  if (back.fields.size() != point->Fields().size()) std::abort();
  for (const auto& [key, value] : point->Fields()) {
    auto found = back.fields.find(key);
    if (found == back.fields.end() || !sameField(value, found->second)) std::abort();
  }
  if (back.timeNs != floorDiv(nanos, divisor)) std::abort();
  const LinePoint& after = (*read)[1];
  if (after.measurement != "fixed" || after.tags.size() != 1 || after.fields.size() != 1 ||
      after.timeNs != 0) {
    std::abort();
  }
  return 0;
}
