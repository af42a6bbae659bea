/*
 * Turns On-Demand values into the fields of a message, following the type the message declares.
 * ReadValue picks the branch: scalars are converted directly, while lists and maps go through
 * readList and readMap, which take each element's text from elementText and pass it to a
 * converter. ReadProps, ReadTags and ReadStorage decode the optional keys and put the place of a
 * wrong kind in the error. KnownValueType and ValueReadLogs are asked beforehand, to decide
 * whether and when ReadValue runs. An error from simdjson ends the read at once, as the document
 * may be unusable after it.
 */
#include "message_decode_values.hpp"

#include <charconv>
#include <cmath>

#include "brixlib/log.hpp"

namespace brix::decode_detail {

Error SimdError(simdjson::error_code code) { return Error(simdjson::error_message(code)); }

namespace {

std::string_view trimRight(std::string_view text) {
  // simdjson's raw token runs up to the next token, so the 12 in "12 }" comes with its blank. The
  // number conversions would refuse that blank.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The JSON text of a value as it stands in the payload.
simdjson::error_code rawJson(od::value& value, std::string_view& out) {
  // Asking for the type does not consume the value, so it can still be read as an object or array
  // below.
  od::json_type type;
  if (auto err = value.type().get(type)) return err;
  simdjson::error_code err = simdjson::SUCCESS;
  if (type == od::json_type::object) {
    od::object object;
    err = value.get_object().get(object);
    if (!err) err = object.raw_json().get(out);
  } else if (type == od::json_type::array) {
    od::array array;
    err = value.get_array().get(array);
    if (!err) err = array.raw_json().get(out);
  } else {
    // A scalar is taken as written, so a string keeps its quotes and escapes here.
    out = value.raw_json_token();
  }
  out = trimRight(out);
  return err;
}

// The text a list element or map member is converted from: a string's content (escapes
// decoded, no quotes), any other value's JSON text.
simdjson::error_code elementText(od::value& value, std::string_view& out) {
  od::json_type type;
  if (auto err = value.type().get(type)) return err;
  // Dropping the quotes lets an integer list take "12" as well as 12. A decoded string lives in
  // the parser's memory, so callers copy it.
  if (type == od::json_type::string) return value.get_string().get(out);
  return rawJson(value, out);
}

std::string_view kindName(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

// The shared object decoder's error for a value of the wrong kind.
Error kindMismatch(od::value& value, std::string_view type, std::string path) {
  od::json_type kind = od::json_type::null;
  (void)value.type().get(kind);
  std::string what(kindName(kind));
  // A number is shown with its text: "props":12 is reported as kind "number 12".
  if (kind == od::json_type::number) what += " " + std::string(trimRight(value.raw_json_token()));
  return json_detail::FailureError({std::move(what), std::string(type), std::move(path)});
}

// ---- conversions of element texts ----

template <class I>
Result<I> toInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Only digits may follow the sign, so 1.0, 1e3 and an empty text are invalid. After this check
  // the conversion can fail only by range.
  bool valid = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!valid) return Fail("invalid integer \"{}\"", text);
  // std::from_chars takes a minus but no plus. Keeping the minus in the conversion lets the lowest
  // value of the type through.
  std::string_view signedDigits = text.front() == '+' ? digits : text;
  I value = 0;
  auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec != std::errc()) return Fail("integer \"{}\" out of range", text);
  return value;
}

// Finite numbers only: a NaN or an infinity could be neither stored nor written as JSON.
Result<double> toFloat(std::string_view text) {
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail("float \"{}\" out of range", text);
  // std::from_chars stops at the first character it cannot use, so "1.5x" is caught by comparing
  // the end. It also accepts "inf" and "nan", which the isfinite test refuses.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return Fail("invalid float \"{}\"", text);
  }
  return value;
}

// Whether a number token's exponent is negative (the token is well-formed JSON).
bool negativeExponent(std::string_view token) {
  const std::size_t e = token.find_first_of("eE");
  return e != std::string_view::npos && e + 1 < token.size() && token[e + 1] == '-';
}

Result<bool> toBool(std::string_view text) {
  // The match is exact, so "True" and "1" are errors. A quoted "true" in a list or map passes,
  // because elementText has removed its quotes.
  if (text == "true") return true;
  if (text == "false") return false;
  return Fail("invalid bool \"{}\"", text);
}

Result<std::string> toText(std::string_view text) { return std::string(text); }

template <class T>
using Converter = Result<T> (*)(std::string_view);

// Elements that cannot be converted are logged and skipped; an array simdjson cannot read fails.
template <class T>
Result<void> readList(od::value& value, std::string_view logName, Converter<T> convert,
                      brix::Value& out) {
  od::array array;
  if (auto err = value.get_array().get(array)) return std::unexpected(SimdError(err));
  std::vector<T> list;
  for (auto item : array) {
    od::value element;
    if (auto err = item.get(element)) return std::unexpected(SimdError(err));
    std::string_view text;
    // A failure here may have made simdjson give the document up: stop reading it.
    if (auto err = elementText(element, text)) return std::unexpected(SimdError(err));
    Result<T> converted = convert(text);
    // A skipped element leaves no gap: an integer list [1,"x",3] becomes 1, 3, so positions in the
    // result can differ from those in the payload.
    if (!converted) {
      log::Warn("[brixlib] Parse {} err: {}", logName, converted.error());
      continue;
    }
    list.push_back(std::move(*converted));
  }
  // Set only once the whole array has been read, so a failure leaves the old value in place.
  out = std::move(list);
  return {};
}

// Any member that cannot be converted fails the whole map.
template <class T>
Result<void> readMap(od::value& value, std::string_view logName, Converter<T> convert,
                     brix::Value& out) {
  od::object object;
  if (auto err = value.get_object().get(object)) return std::unexpected(SimdError(err));
  std::map<std::string, T> map;
  for (auto item : object) {
    std::string_view key, text;
    od::value member;
    // On-Demand moves forward through the text, so the key is taken before its value. Each step
    // runs only if the one before it succeeded.
    auto err = item.unescaped_key().get(key);
    if (!err) err = item.value().get(member);
    if (!err) err = elementText(member, text);
    // A read error and a conversion error end up in the same Result, so both are logged and
    // returned by the same lines.
    Result<T> converted = err ? Result<T>(std::unexpected(SimdError(err))) : convert(text);
    if (!converted) {
      log::Warn("[brixlib] Parse {} err: {}", logName, converted.error());
      return std::unexpected(converted.error());
    }
    // With a repeated key the last value wins: {"a":1,"a":2} gives 2.
    map.insert_or_assign(std::string(key), std::move(*converted));
  }
  out = std::move(map);
  return {};
}

}  // namespace

// Dispatches on the length first: this runs for every message.
bool KnownValueType(std::string_view t) {
  // A new type has to be added under its length here, or finish refuses the message as having an
  // unknown value type.
  switch (t.size()) {
    case 3: return t == kVTypeInt || t == kVTypeBinary;
    case 4: return t == kVTypeBool || t == kVTypeNull;
    case 5: return t == kVTypeFloat;
    case 6: return t == kVTypeString || t == kVTypeObject;
    case 7: return t == kVTypeStrMap || t == kVTypeIntMap;
    case 8: return t == kVTypeBoolMap;
    case 9: return t == kVTypeStrArray || t == kVTypeIntArray || t == kVTypeFloatMap;
    case 10: return t == kVTypeBoolArray;
    case 11: return t == kVTypeFloatArray;
    default: return false;
  }
}

// Tells which types may write to the log while being read. ScanTopLevel leaves these to
// ReadValueAgain, so that their lines come after those of the envelope. A type whose reading
// starts to log has to be covered here too.
bool ValueReadLogs(std::string_view t) {
  return t == kVTypeBinary || t.ends_with("_array") || t.ends_with("_map");
}

// Stores the result in msg.Value, or in msg.ValueObj for an object. `type` is a view of
// msg.ValueType, so no branch may change that field. A type without a branch here, null among
// them, succeeds without touching the value, which is why callers check KnownValueType first.
Result<void> ReadValue(od::value& value, BrixMessage& msg) {
  const std::string_view type = msg.ValueType;

  if (type == kVTypeString || type == kVTypeBinary) {
    std::string_view text;
    if (auto err = value.get_string().get(text)) {
      if (type == kVTypeBinary) log::Warn("[brixlib] GetString val err: {}", simdjson::error_message(err));
      return std::unexpected(SimdError(err));
    }
    msg.Value = std::string(text);
  } else if (type == kVTypeInt) {
    od::json_type kind;
    if (auto err = value.type().get(kind)) return std::unexpected(SimdError(err));
    // Without this check a quoted "12" would reach toInteger with its quotes and be reported as an
    // invalid integer instead of a wrong type.
    if (kind != od::json_type::number) return std::unexpected(SimdError(simdjson::INCORRECT_TYPE));
    // Works on the token's text, so 1.0 and 1e3 are refused although their values are whole.
    auto number = toInteger<long long>(trimRight(value.raw_json_token()));
    if (!number) return std::unexpected(number.error());
    msg.Value = *number;
  } else if (type == kVTypeFloat) {
    const std::string_view token = trimRight(value.raw_json_token());
    double number = 0;
    // The error is kept, not returned, because the token may still convert exactly below. A quoted
    // number fails there too, since its token starts with a quote, and then this error is
    // returned.
    const auto err = value.get_double().get(number);
    if (auto exact = toFloat(token)) {
      // simdjson's portable kernel misreads some numbers with very long mantissas (0.34277...75
      // with 70 digits came back as 2e-52); the standard library converts the token exactly.
      number = *exact;
    } else if (err == simdjson::NUMBER_ERROR && negativeExponent(token)) {
      // It also refuses exponents of many digits; one that is negative is an underflow, which
      // reads as 0, as the validating parser reads it.
      number = 0;
    } else if (err) {
      return std::unexpected(SimdError(err));
    }
    msg.Value = number;
  } else if (type == kVTypeBool) {
    bool flag = false;
    if (auto err = value.get_bool().get(flag)) return std::unexpected(SimdError(err));
    msg.Value = flag;
  } else if (type == kVTypeObject) {
    std::string_view raw;
    if (auto err = rawJson(value, raw)) return std::unexpected(SimdError(err));
    // Takes the text of any kind of value, not only an object: [1, 2] is stored with its inner
    // blank. The copy is needed because `raw` points into the payload buffer.
    msg.ValueObj.assign(raw);
  } else if (type == kVTypeStrArray) {
    // Numbers and booleans are accepted as texts here: [1.50,true,"x"] gives "1.50", "true" and
    // "x".
    return readList<std::string>(value, "VTypeStrArray", toText, msg.Value);
  } else if (type == kVTypeIntArray) {
    // Elements are of type long, which has 32 bits on some platforms, while a single integer is
    // read as long long. The range check follows the type used.
    return readList<long>(value, "VTypeIntArray", toInteger<long>, msg.Value);
  } else if (type == kVTypeFloatArray) {
    return readList<double>(value, "VTypeFloatArray", toFloat, msg.Value);
  } else if (type == kVTypeBoolArray) {
    return readList<bool>(value, "VTypeBoolArray", toBool, msg.Value);
  } else if (type == kVTypeStrMap) {
    return readMap<std::string>(value, "VTypeStrMap", toText, msg.Value);
  } else if (type == kVTypeIntMap) {
    return readMap<long>(value, "VTypeIntMap", toInteger<long>, msg.Value);
  } else if (type == kVTypeFloatMap) {
    return readMap<double>(value, "VTypeFloatMap", toFloat, msg.Value);
  } else if (type == kVTypeBoolMap) {
    return readMap<bool>(value, "VTypeBoolMap", toBool, msg.Value);
  }
  return {};
}

// Stricter than a string map read by ReadValue: a member must be a string or null, and a number is
// an error. A null in place of the whole object is handled earlier, by readOptional.
Result<Props> ReadProps(od::value& value) {
  od::object object;
  if (auto err = value.get_object().get(object)) {
    // A wrong type does not consume the value, so kindMismatch can still ask for its kind and
    // text.
    if (err == simdjson::INCORRECT_TYPE) return std::unexpected(kindMismatch(value, "map[string]string", "props"));
    return std::unexpected(SimdError(err));
  }
  Props props;
  for (auto item : object) {
    std::string_view key, text;
    od::value member;
    auto err = item.unescaped_key().get(key);
    if (!err) err = item.value().get(member);
    if (err) return std::unexpected(SimdError(err));
    bool isNull = false;
    if (!member.is_null().get(isNull) && isNull) {
      // A null member is kept with an empty text, the same result as the DOM reader gives.
      props.insert_or_assign(std::string(key), std::string());
      continue;
    }
    if (auto err2 = member.get_string().get(text)) {
      if (err2 == simdjson::INCORRECT_TYPE) {
        // For {"a":5} the error carries the kind "number 5", the expected type "string" and the
        // path props[a].
        return std::unexpected(kindMismatch(member, "string", fmt::format("props[{}]", key)));
      }
      return std::unexpected(SimdError(err2));
    }
    props.insert_or_assign(std::string(key), std::string(text));
  }
  return props;
}

Result<Tags> ReadTags(od::value& value) {
  od::array array;
  if (auto err = value.get_array().get(array)) {
    if (err == simdjson::INCORRECT_TYPE) return std::unexpected(kindMismatch(value, "[]string", "tags"));
    return std::unexpected(SimdError(err));
  }
  Tags tags;
  for (auto item : array) {
    od::value element;
    std::string_view text;
    if (auto err = item.get(element)) return std::unexpected(SimdError(err));
    bool isNull = false;
    if (!element.is_null().get(isNull) && isNull) {
      // A null becomes an empty tag. Each element read so far has thus added exactly one tag, and
      // tags.size() is the index of the current one.
      tags.emplace_back();
      continue;
    }
    if (auto err = element.get_string().get(text)) {
      if (err == simdjson::INCORRECT_TYPE) {
        // For ["a",null,7] two tags are stored when the 7 is refused, so the path is tags[2].
        return std::unexpected(kindMismatch(element, "string", fmt::format("tags[{}]", tags.size())));
      }
      return std::unexpected(SimdError(err));
    }
    tags.emplace_back(text);
  }
  return tags;
}

// Takes the raw text of the value, parses that again on its own and decodes the result into
// Storage. The outer document is finished with the value once its text is taken.
Result<Storage> ReadStorage(od::value& value) {
  std::string_view raw;
  if (auto err = rawJson(value, raw)) return std::unexpected(SimdError(err));
  auto json = json_detail::ParseJsonText(raw);
  if (!json) return std::unexpected(json.error());
  Storage storage;
  json_detail::Failure failure;
  if (!json_detail::DecodeInto(*json, storage, failure)) {
    // The decoder was given only the inner value, so the key is added here before the error is
    // built.
    json_detail::PrependKey(failure, "storage");
    return std::unexpected(json_detail::FailureError(failure));
  }
  return storage;
}

}  // namespace brix::decode_detail
