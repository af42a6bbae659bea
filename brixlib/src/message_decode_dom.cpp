/*
 * Fills a message from a DOM that is already parsed, or gives up so that the caller can start over
 * with the On-Demand reader. ReadFromDom walks the top-level object once and hands "props" and
 * "tags" to their readers on the way. It holds "val" back until the walk ends, because the type it
 * is read by may stand after it. A false can come when the message is already half filled, so the
 * caller has to reset it.
 */
#include "message_decode_dom.hpp"

#include <array>

#include "message_decode_values.hpp"

namespace brix::decode_detail {
namespace {

namespace dom = simdjson::dom;
using Type = dom::element_type;

// Whether the number -0, which the DOM reads as the integer 0, may stand in `json`: a "-0" that
// ends a token (a date's "-01" does not).
bool mayHoldMinusZero(std::string_view json) {
  // The whole text is searched, since the DOM does not keep where a number stood. A "-0," inside a
  // string also matches, which costs only a second read; "-0.5" does not match.
  for (auto i = json.find("-0"); i != std::string_view::npos; i = json.find("-0", i + 2)) {
    const char after = i + 2 < json.size() ? json[i + 2] : ' ';
    if (after == ',' || after == '}' || after == ']' || after == ' ' || after == '\t' ||
        after == '\n' || after == '\r') {
      return true;
    }
  }
  return false;
}

// A null, or a text; any other kind is for the On-Demand reader and its error texts.
bool textOrNull(dom::element element, std::string_view& text) {
  // A null reads as an empty text, so the member or tag is kept rather than dropped.
  if (element.type() == Type::NULL_VALUE) {
    text = {};
    return true;
  }
  return element.get_string().get(text) == simdjson::SUCCESS;
}

bool readProps(dom::element element, std::optional<Props>& out) {
  if (element.type() == Type::NULL_VALUE) return true;
  dom::object object;
  if (element.get_object().get(object)) return false;
  Props props;
  for (dom::key_value_pair member : object) {
    std::string_view text;
    if (!textOrNull(member.value, text)) return false;
    // The last of two equal member names wins, unlike at the top level, where the first one
    // counts.
    props.insert_or_assign(std::string(member.key), std::string(text));
  }
  out = std::move(props);
  return true;
}

bool readTags(dom::element element, std::optional<Tags>& out) {
  if (element.type() == Type::NULL_VALUE) return true;
  dom::array array;
  if (element.get_array().get(array)) return false;
  Tags tags;
  tags.reserve(array.size());
  for (dom::element item : array) {
    std::string_view text;
    if (!textOrNull(item, text)) return false;
    tags.emplace_back(text);
  }
  out = std::move(tags);
  return true;
}

// "val" of a scalar type; false for the kinds whose reading or error needs the payload's text.
bool readValue(dom::element element, std::string_view json, BrixMessage& msg) {
  const std::string_view type = msg.ValueType;
  const Type kind = element.type();
  if (type == kVTypeString || type == kVTypeBinary) {
    std::string_view text;
    if (element.get_string().get(text)) return false;
    msg.Value = std::string(text);
  } else if (type == kVTypeFloat) {
    if (kind == Type::DOUBLE) {
      msg.Value = element.get_double().value_unsafe();
    } else if (kind == Type::UINT64) {
      msg.Value = static_cast<double>(element.get_uint64().value_unsafe());
    } else if (kind == Type::INT64) {
      // Only the text tells -0 from 0, and a float keeps the sign.
      const auto number = element.get_int64().value_unsafe();
      // Zero is the only integer whose sign the DOM loses.
      if (number == 0 && mayHoldMinusZero(json)) return false;
      msg.Value = static_cast<double>(number);
    } else {
      return false;
    }
  } else if (type == kVTypeInt) {
    // 1.0 and 1e3 are doubles in the DOM, and integers above the signed 64-bit range are UINT64,
    // so they all go to the other reader.
    if (kind != Type::INT64) return false;
    msg.Value = static_cast<long long>(element.get_int64().value_unsafe());
  } else if (type == kVTypeBool) {
    if (kind != Type::BOOL) return false;
    msg.Value = element.get_bool().value_unsafe();
  } else if (type != kVTypeNull) {
    return false;
  }
  return true;
}

}  // namespace

bool ReadFromDom(dom::element root, std::string_view json, BrixMessage& msg, Scan& scan) {
  dom::object object;
  if (json.find('\\') != std::string_view::npos || root.get_object().get(object)) return false;
  std::array<bool, kOtherKey> seen{};
  std::optional<dom::element> val;
  for (dom::key_value_pair field : object) {
    const Key key = KeyOf(field.key);
    // A key is marked before its value is read: in {"uid":1,"uid":"a"} the second one is ignored
    // and uid stays unread.
    if (key == kOtherKey || seen[key]) continue;
    seen[key] = true;
    if (key < kTextKeys) {
      std::string_view text;
      scan.text[key] = field.value.get_string().get(text);
      if (!scan.text[key]) (msg.*kTextKeyInfo[key].field).assign(text);
    } else if (key == kVal) {
      val = field.value;
    } else if (key == kProps) {
      if (!readProps(field.value, msg.Properties)) return false;
    } else if (key == kTags) {
      if (!readTags(field.value, msg.Tags)) return false;
    } else if (key == kStorage && field.value.type() != Type::NULL_VALUE) {
      return false;
    }
  }
  scan.sawVal = val.has_value();
  if (KnownValueType(msg.ValueType) && msg.ValueType != kVTypeNull) {
    if (!val || !readValue(*val, json, msg)) return false;
  }
  // Marks "val" as settled, because finish gets no reader to fetch it with.
  scan.val = Result<void>{};
  return true;
}

}  // namespace brix::decode_detail
