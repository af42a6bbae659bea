// SerializeToJson: the message written straight into one string, without a document tree.
#include <cmath>
#include <concepts>
#include <iterator>

#include "brixlib/message.hpp"
#include "brixlib/value_text.hpp"
#include "brixlib/json_text.hpp"

namespace brix {
namespace {

using json_text::AppendString;

// Starts with a comma, so it fits only after a first member is already in the object;
// SerializeToJson writes "type" by hand for that reason.
void appendKey(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;  // our keys never need escaping
  out += "\":";
}

Result<void> appendScalar(std::string& out, const std::string& v) {
  AppendString(out, v);
  return {};
}
Result<void> appendScalar(std::string& out, bool v) {
  out += v ? "true" : "false";
  return {};
}
Result<void> appendScalar(std::string& out, double v) {
  // JSON has no form for NaN or the infinities, so one such number, even deep in a list or map,
  // fails the whole message.
  if (!std::isfinite(v)) return Fail("json: unsupported value: {}", FloatText(v));
  out += JsonFloatText(v);
  return {};
}
// A bool also satisfies std::integral, but the plain bool overload wins on an exact match, so it
// is written as true or false.
template <std::integral N>
Result<void> appendScalar(std::string& out, N v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
  return {};
}

// nlohmann writes the records held in memory; it escapes bad UTF-8 like AppendString does.
void appendJson(std::string& out, const nlohmann::ordered_json& json) {
  // An indent of -1 gives compact text on one line, and the false leaves non-ASCII characters
  // unescaped.
  out += json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
Result<void> appendList(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    // The cast matters for std::vector<bool>, whose elements may be proxies: the overload is then
    // picked by T. On failure the text so far, such as "[1.5,", stays in out, so the caller must
    // discard it.
    if (auto r = appendScalar(out, static_cast<T>(list[i])); !r) return r;
  }
  out += ']';
  return {};
}

// std::map keeps its keys in ascending byte order, the order they are written in.
template <class T>
Result<void> appendMap(std::string& out, const std::map<std::string, T>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    if (auto r = appendScalar(out, value); !r) return r;
  }
  out += '}';
  return {};
}

// The variant's held type picks the writer at compile time; whatever is neither empty, JSON, a
// vector nor a map falls through to the appendScalar overloads.
Result<void> appendValue(std::string& out, const Value& value) {
  return std::visit(
      [&out](const auto& held) -> Result<void> {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
          return {};
        } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
          appendJson(out, held);
          return {};
        } else if constexpr (json_detail::IsVector<T>::value) {
          return appendList(out, held);
        } else if constexpr (json_detail::IsMap<T>::value) {
          return appendMap(out, held);
        } else {
          return appendScalar(out, held);
        }
      },
      value);
}

}  // namespace

Result<std::string> BrixMessage::SerializeToJson() const {
  std::string out;
  out.reserve(256 + ValueObj.size());
  out += "{\"type\":";
  AppendString(out, Interface);
  appendKey(out, "serv");
  AppendString(out, Service);
  appendKey(out, "val_t");
  AppendString(out, ValueType);

  appendKey(out, "val");
  // The raw text is used only while Value is empty; a Value that is set wins, and with both empty
  // appendValue writes null. The text is not parsed here, so it must already be one complete JSON
  // value.
  if (ValueType == kVTypeObject && std::holds_alternative<std::monostate>(Value) &&
      !ValueObj.empty()) {
    out += ValueObj;  // exactly as received
  } else if (auto r = appendValue(out, Value); !r) {
    return std::unexpected(r.error());
  }

  appendKey(out, "tags");
  // An unset list is written as null and a set but empty one as [], so the two stay distinct;
  // "props" does likewise with {}.
  if (Tags) {
    (void)appendList(out, *Tags);  // texts cannot fail
  } else {
    out += "null";
  }
  appendKey(out, "props");
  if (Properties) {
    (void)appendMap(out, *Properties);
  } else {
    out += "null";
  }
  // Unlike tags and props, an unset storage leaves out its key altogether.
  if (Storage) {
    appendKey(out, "storage");
    appendJson(out, EncodeJson(*Storage));
  }
  appendKey(out, "ver");
  AppendString(out, Version);
  appendKey(out, "corid");
  AppendString(out, CorrelationID);
  // An empty text drops this key, as with "src" and "topic", whereas "ver", "corid", "ctime" and
  // "uid" are written even when empty.
  if (!ResponseToTopic.empty()) {
    appendKey(out, "resp_to");
    AppendString(out, ResponseToTopic);
  }
  if (!Source.empty()) {
    appendKey(out, "src");
    AppendString(out, Source);
  }
  appendKey(out, "ctime");
  AppendString(out, CreationTime);
  appendKey(out, "uid");
  AppendString(out, UID);
  if (!Topic.empty()) {
    appendKey(out, "topic");
    AppendString(out, Topic);
  }
  out += '}';
  return out;
}

}  // namespace brix
