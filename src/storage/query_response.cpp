/*
 * Turns the server's JSON answer into a QueryResponse and writes that response out again as JSON.
 * Decoding goes down one level at a time, from response to result to series to cell, in a single
 * forward pass over the input. The append functions mirror those levels and add to one shared
 * output string. The two directions spell some keys differently: "results", "series" and
 * "messages" are read, while "Results", "Series" and "Messages" are written.
 */
#include "storage/query_response.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include "brixlib/json_text.hpp"

namespace skelmor::storage {
namespace {

// The decoders below use simdjson's exception style; DecodeQueryResponse turns a failure into an
// Error.
namespace od = simdjson::ondemand;

// The raw token simdjson gives for a number may carry the white space that follows it, so "21.50 "
// is cut to "21.50" before it is kept.
std::string_view trimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Copies the text, because simdjson's view points into buffers that end with the parser. A value
// that is not a string, null included, throws and so fails the whole decoding.
std::string getString(od::value value) { return std::string(std::string_view(value.get_string())); }

// Looks at the type first, which does not consume the value, then reads it once in the matching
// form. A number is never converted: 21.50 keeps its last zero, and an integer too large for a
// double keeps all its digits.
QueryValue decodeCell(od::value value) {
  switch (value.type()) {
    case od::json_type::null:
      return nullptr;
    case od::json_type::boolean:
      return bool(value.get_bool());
    case od::json_type::string:
      return getString(value);
    case od::json_type::number:
      return RawJson{std::string(trimRight(value.raw_json_token()))};
    // Arrays and objects are kept as their whole source text, nested values included.
    default:
      return RawJson{std::string(trimRight(simdjson::to_json_string(value)))};
  }
}

QuerySeries decodeSeries(od::object object) {
  QuerySeries series;
  for (auto field : object) {
    std::string_view key = field.unescaped_key();
    od::value value = field.value();
    if (key == "name") {
      series.Name = getString(value);
    } else if (key == "tags") {
      for (auto tag : value.get_object()) {
        // The key has to be taken before the value, since the parser only moves forward. Written
        // inside the assignment below it would come too late, because the right side of an
        // assignment is evaluated first.
        std::string tagKey(std::string_view(tag.unescaped_key()));
        series.Tags[std::move(tagKey)] = getString(tag.value());
      }
    } else if (key == "columns") {
      for (od::value column : value.get_array()) series.Columns.push_back(getString(column));
    } else if (key == "values") {
      for (od::value row : value.get_array()) {
        // The row is added before its cells are read, so an empty row still counts as a row.
        auto& cells = series.Values.emplace_back();
        for (od::value cell : row.get_array()) cells.push_back(decodeCell(cell));
      }
    } else if (key == "partial") {
      series.Partial = value.get_bool();
    }
  }
  return series;
}

QueryResult decodeResult(od::object object) {
  QueryResult result;
  for (auto field : object) {
    std::string_view key = field.unescaped_key();
    od::value value = field.value();
    if (key == "statement_id") {
      // Stays 0 when the member is absent; a fraction or a text here throws.
      result.StatementId = value.get_int64();
    } else if (key == "series") {
      for (od::value series : value.get_array()) result.Series.push_back(decodeSeries(series.get_object()));
    } else if (key == "messages") {
      for (od::value message : value.get_array()) {
        QueryMessage& m = result.Messages.emplace_back();
        for (auto member : message.get_object()) {
          std::string_view memberKey = member.unescaped_key();
          // A key can match only one of these two tests, so the value is read at most once.
          if (memberKey == "level") m.Level = getString(member.value());
          if (memberKey == "text") m.Text = getString(member.value());
        }
      }
    } else if (key == "error") {
      result.Err = getString(value);
    }
  }
  return result;
}

// Writes a JSON array, leaving the form of each item to `append`, which must write to the same
// `out`. No items give "[]".
template <typename List, typename Append>
void appendList(std::string& out, const List& items, Append append) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    append(item);
  }
  out += ']';
}

void appendCell(std::string& out, const QueryValue& cell) {
  if (std::holds_alternative<std::nullptr_t>(cell)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&cell)) {
    out += *b ? "true" : "false";
  } else if (const RawJson* raw = std::get_if<RawJson>(&cell)) {
    // Written without quotes or escaping, so the text must already be valid JSON.
    out += raw->text;
  } else {
    brix::json_text::AppendString(out, std::get<std::string>(cell));
  }
}

void appendSeries(std::string& out, const QuerySeries& series) {
  out += '{';
  bool first = true;
  // Any member may be left out, so the comma is decided here and not by the members. A series with
  // only columns begins {"columns": with no comma before it.
  auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    brix::json_text::AppendString(out, name);
    out += ':';
  };
  if (!series.Name.empty()) {
    key("name");
    brix::json_text::AppendString(out, series.Name);
  }
  if (!series.Tags.empty()) {
    key("tags");
    out += '{';
    bool firstTag = true;
    for (const auto& [tagKey, tagValue] : series.Tags) {
      if (!firstTag) out += ',';
      firstTag = false;
      brix::json_text::AppendString(out, tagKey);
      out += ':';
      brix::json_text::AppendString(out, tagValue);
    }
    out += '}';
  }
  if (!series.Columns.empty()) {
    key("columns");
    appendList(out, series.Columns, [&](const std::string& c) { brix::json_text::AppendString(out, c); });
  }
  if (!series.Values.empty()) {
    key("values");
    appendList(out, series.Values, [&](const std::vector<QueryValue>& row) {
      appendList(out, row, [&](const QueryValue& cell) { appendCell(out, cell); });
    });
  }
  if (series.Partial) {
    key("partial");
    out += "true";
  }
  out += '}';
}

// The id and both lists are written even when the lists are empty, which is why their commas can
// be fixed text; only "error" depends on its content.
void appendResult(std::string& out, const QueryResult& result) {
  out += "{\"statement_id\":";
  out += fmt::format_int(result.StatementId).str();
  out += ",\"Series\":";
  appendList(out, result.Series, [&](const QuerySeries& s) { appendSeries(out, s); });
  out += ",\"Messages\":";
  appendList(out, result.Messages, [&](const QueryMessage& m) {
    out += "{\"Level\":";
    brix::json_text::AppendString(out, m.Level);
    out += ",\"Text\":";
    brix::json_text::AppendString(out, m.Text);
    out += '}';
  });
  if (!result.Err.empty()) {
    out += ",\"error\":";
    brix::json_text::AppendString(out, result.Err);
  }
  out += '}';
}

}  // namespace

// The view points into this response and must not outlive it or a change to the error texts.
std::string_view QueryResponse::ErrorText() const {
  if (!Err.empty()) return Err;
  for (const QueryResult& result : Results) {
    if (!result.Err.empty()) return result.Err;
  }
  return {};
}

std::string QueryResponse::ToJson() const {
  std::string out = "{\"Results\":";
  appendList(out, Results, [&](const QueryResult& r) { appendResult(out, r); });
  if (!Err.empty()) {
    out += ",\"error\":";
    brix::json_text::AppendString(out, Err);
  }
  out += '}';
  return out;
}

brix::Result<QueryResponse> DecodeQueryResponse(std::string_view json) {
  try {
    od::parser parser;
    // simdjson reads a little past the end of its input, so the text is copied into a buffer with
    // the padding it needs. Parser and buffer must both outlive `doc`.
    simdjson::padded_string padded(json);
    od::document doc = parser.iterate(padded);
    QueryResponse response;
    for (auto field : doc.get_object()) {
      std::string_view key = field.unescaped_key();
      od::value value = field.value();
      if (key == "results") {
        for (od::value result : value.get_array()) response.Results.push_back(decodeResult(result.get_object()));
      } else if (key == "error") {
        response.Err = getString(value);
      }
    }
    // Everything in the response is an owned copy, so it stays valid once the parser and the
    // buffer are gone.
    return response;
  } catch (const simdjson::simdjson_error& e) {
    // A failure at any depth arrives here, and what had been decoded until then is discarded.
    return brix::Fail("decode query response: {}", e.what());
  }
}

std::string_view QueryValueTypeName(const QueryValue& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "null";
  if (std::holds_alternative<bool>(value)) return "bool";
  // The first character tells the raw kinds apart: "[1,2]" is an array, "{}" an object, and 21.5,
  // matching neither, a number.
  if (const RawJson* raw = std::get_if<RawJson>(&value)) {
    if (raw->text.starts_with('[')) return "array";
    if (raw->text.starts_with('{')) return "object";
    return "number";
  }
  return "string";
}


}  // namespace skelmor::storage
