// Fuzz target: the InfluxQL statement builders on arbitrary texts, their output read with the
// tests' own scanner (tests/support/influxql_reader). Aborts (a finding) when
//  - a built statement does not scan as one statement: an unquoted semicolon or comment, a quote
//    left open, a bad escape, a raw line feed inside quotes, or a stray byte outside quotes;
//  - a text written quoted does not read back from its token unchanged: the measurement name and
//    the CQ's names as identifiers, the times, tag values and device types as string literals;
//  - QuoteIdentifier or QuoteString of a text does not scan as exactly one token holding it.
//
// Input: texts separated by the byte 0x1F (fuzz_support.hpp). The first picks the builder: "q"
// quoting, "c" the continuous query, "e" the energy query, anything else the data-point query.
// Then the builder's texts in the order of its arguments (DataPointsQuery, EnergyQuery, the CQ's
// name, database, policies and interval), the profile, and then filter pairs of a kind-and-key
// text and a value text: t tag, d device, l location, y device type.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "storage/influxdb_v1/statements.hpp"
#include "storage/influxql.hpp"
#include "support/influxql_reader.hpp"

namespace {

using namespace skelmor::storage;
using skelmor::testing::InfluxqlToken;
using Kind = InfluxqlToken::Kind;

std::vector<InfluxqlToken> scanned(std::string_view statement) {
  auto tokens = skelmor::testing::ScanInfluxql(statement);
  if (!tokens) std::abort();
  return std::move(*tokens);
}

void expectToken(const std::vector<InfluxqlToken>& tokens, Kind kind, std::string_view text) {
  if (std::find(tokens.begin(), tokens.end(), InfluxqlToken{kind, std::string(text)}) ==
      tokens.end()) {
    std::abort();
  }
}

void checkQuoting(std::string_view text) {
  if (scanned(QuoteIdentifier(text)) !=
      std::vector{InfluxqlToken{Kind::Identifier, std::string(text)}}) {
    std::abort();
  }
  if (scanned(QuoteString(text)) != std::vector{InfluxqlToken{Kind::String, std::string(text)}})
    std::abort();
}

DataPointsFilter readFilters(skelmor::fuzz::FuzzTexts& texts) {
  DataPointsFilter filters;
  while (!texts.Done()) {
    const std::string_view kindKey = texts.Next();
    const std::string value(texts.Next());
    if (kindKey.empty()) continue;
    switch (kindKey.front()) {
      case 't':
        filters.Tags[std::string(kindKey.substr(1))] = value;
        break;
      case 'd':
        filters.Devices.push_back(value);
        break;
      case 'l':
        filters.Locations.push_back(value);
        break;
      case 'y':
        filters.DevTypes.push_back(value);
        break;
      default:
        break;
    }
  }
  return filters;
}

// The conditions every filter adds: its values as string literals.
void expectFilters(const std::vector<InfluxqlToken>& tokens, const DataPointsFilter& filters,
                   bool all) {
  for (const auto& [key, value] : filters.Tags) expectToken(tokens, Kind::String, value);
  for (const auto& id : filters.Devices) expectToken(tokens, Kind::String, id);
  if (!all) return;
  for (const auto& id : filters.Locations) expectToken(tokens, Kind::String, id);
  for (const auto& type : filters.DevTypes) expectToken(tokens, Kind::String, type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  skelmor::fuzz::FuzzTexts texts(data, size);
  const std::string_view builder = texts.Next();
  if (builder == "q") {
    checkQuoting(texts.Next());
    return 0;
  }
  if (builder == "c") {
    const std::string_view name = texts.Next(), db = texts.Next(), from = texts.Next(),
                           into = texts.Next(), interval = texts.Next();
    auto statement = BuildCQStatement(name, db, from, into, interval);
    if (!statement) return 0;
    const auto tokens = scanned(*statement);
    for (std::string_view text : {name, db, from, into})
      expectToken(tokens, Kind::Identifier, text);
    return 0;
  }
  if (builder == "e") {
    EnergyQuery q;
    q.relativeTime = texts.Next();
    q.fromTime = texts.Next();
    q.toTime = texts.Next();
    q.groupByTime = texts.Next();
    q.groupByTag = texts.Next();
    const std::string_view db = texts.Next(), profile = texts.Next();
    q.filters = readFilters(texts);
    const DataPointsFilter& filters = q.filters;
    auto statement = BuildEnergyStatement(q, db, profile);
    if (!statement) return 0;
    const auto tokens = scanned(*statement);
    expectToken(tokens, Kind::Identifier, db);
    expectFilters(tokens, filters, false);
    return 0;
  }
  DataPointsQuery q;
  q.fieldName = texts.Next();
  q.measurementName = texts.Next();
  q.relativeTime = texts.Next();
  q.fromTime = texts.Next();
  q.toTime = texts.Next();
  q.groupByTime = texts.Next();
  q.fillType = texts.Next();
  q.dataFunction = texts.Next();
  q.transformFunction = texts.Next();
  q.groupByTag = texts.Next();
  const std::string_view profile = texts.Next();
  q.filters = readFilters(texts);
  const DataPointsFilter& filters = q.filters;
  auto statement = BuildDataPointsStatement(q, profile);
  if (!statement) return 0;
  const auto tokens = scanned(*statement);
  expectToken(tokens, Kind::Identifier, q.measurementName);
  if (!q.fromTime.empty() && !q.toTime.empty()) {
    expectToken(tokens, Kind::String, q.fromTime);
    expectToken(tokens, Kind::String, q.toTime);
  }
  const std::string_view field = q.fieldName.empty() ? std::string_view("value") : q.fieldName;
  if (std::none_of(tokens.begin(), tokens.end(), [&](const InfluxqlToken& t) {
        return t.kind == Kind::Identifier && t.text.ends_with(field);
      })) {
    std::abort();
  }
  expectFilters(tokens, filters, true);
  return 0;
}
