// The one decoder (and encoder) between JSON objects and plain C++ records.
//
// A record declares its JSON keys once, next to its fields, and both directions read that list:
//
//   struct Selector {
//     int32_t ID = 0;
//     std::string Topic;
//     bool InMemory = false;
//     static constexpr auto JsonFields() {
//       return std::tuple{brix::Field("ID", &Selector::ID), brix::Field("Topic", &Selector::Topic),
//                         brix::Field("InMemory", &Selector::InMemory)};
//     }
//   };
//
// A type that cannot carry the function gets the same list from a specialisation of
// brix::ObjectFields<T> with a `static constexpr auto kFields = std::tuple{...};`.
// `Embed(&Timer::Action)` promotes the fields of a member record to the enclosing object.
//
// Decoding rules (DecodeJson, DecodeJsonValue):
//  - a JSON key matches the field whose key equals it exactly, else the first field whose key
//    equals it without regard to ASCII letter case; keys matching no field are ignored; of several
//    keys that land on one field, the last in byte order wins;
//  - a missing key or a JSON null leaves the target's value as it was (null elements of a list
//    or a map become default values);
//  - a value of the wrong JSON kind, a fraction or an out-of-range number for an integer, a
//    number beyond a float's range, or a time text that is not RFC 3339 fails the whole decoding
//    with "json: cannot unmarshal <what> into field "<path>" of type <type>"; the target may then
//    be partly written;
//  - lists are replaced, maps and records are merged into (existing entries not named stay).
// Field types: bool, integers, floating point, std::string, TimePoint (RFC 3339 text),
// nlohmann::json / ordered_json (any JSON value, kept as decoded), std::optional, std::vector,
// std::map with text or integer keys, and records. Texts are nested at most kMaxJsonDepth deep.
//
// Encoding (EncodeJson) writes a record's fields in declared order; FieldOption::OmitEmpty leaves
// out false, 0, empty texts, empty lists and maps, absent optionals and null "any" values; an
// absent optional is otherwise written as null; map keys are written in ascending order.
//
// Everything here is a pure function of its arguments: safe from any thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brixlib/error.hpp"
#include "brixlib/time_text.hpp"
#include "brixlib/value_text.hpp"

namespace brix {

inline constexpr std::size_t kMaxJsonDepth = 1000;

enum class FieldOption { None, OmitEmpty };

template <class Record, class Member>
struct FieldSpec {
  std::string_view key;
  Member Record::*member;
  FieldOption option;
};

template <class Record, class Member>
struct EmbedSpec {
  Member Record::*member;
};

template <class Record, class Member>
constexpr FieldSpec<Record, Member> Field(std::string_view key, Member Record::*member,
                                          FieldOption option = FieldOption::None) {
  return {key, member, option};
}

template <class Record, class Member>
constexpr EmbedSpec<Record, Member> Embed(Member Record::*member) {
  return {member};
}

// The field list of a record: `static constexpr auto kFields = std::tuple{Field(...), ...};`.
// Found automatically for records with a static constexpr JsonFields() function.
template <class T>
struct ObjectFields {};

template <class T>
  requires requires { T::JsonFields(); }
struct ObjectFields<T> {
  static constexpr auto kFields = T::JsonFields();
};

template <class T>
concept JsonRecord = requires { ObjectFields<T>::kFields; };

namespace json_detail {

template <class T>
struct IsBasicJson
    : std::bool_constant<std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>> {};

using detail::IsOptional;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class>
inline constexpr bool kUnsupported = false;

// Where and why a decoding failed; the path is built on the way back out of the recursion.
struct Failure {
  std::string what;  // "string", "number 1.5", `string "yesterday"`
  std::string type;  // the target's type name: "int32", "[]string", "object"
  std::string path;  // "Filters[1].ID"; empty for the top-level value
};

bool EqualFold(std::string_view a, std::string_view b);
void PrependKey(Failure& f, std::string_view key);
void PrependIndex(Failure& f, std::string_view index);
Error FailureError(const Failure& f);
// Parses `text`; refuses nesting deeper than kMaxJsonDepth. Objects come back with their keys
// sorted (a tree keyed by name: an object with many keys cannot slow parsing down quadratically).
[[nodiscard]] Result<nlohmann::json> ParseJsonText(std::string_view text);
std::string TimeText(TimePoint t);
[[nodiscard]] Result<TimePoint> ParseJsonTime(std::string_view text);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("float{}", sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return "time";
  } else if constexpr (IsBasicJson<T>::value) {
    return "any";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

template <class T, class J>
bool Mismatch(const J& j, Failure& f) {
  f.what = j.is_number()    ? "number " + j.dump()
           : j.is_boolean() ? "bool"
                            : std::string(j.type_name());
  f.type = TypeName<T>();
  return false;
}

template <class J, class T>
bool DecodeInto(const J& j, T& out, Failure& f);

enum class Match { None, Decoded, Failed };

template <bool Exact, class J, class T>
Match MatchField(const J& value, std::string_view key, T& record, Failure& f);

template <bool Exact, class J, class T, class R, class M>
Match MatchOne(const J& value, std::string_view key, T& record, const FieldSpec<R, M>& spec,
               Failure& f) {
  if (Exact ? spec.key != key : !EqualFold(spec.key, key)) return Match::None;
  if (DecodeInto(value, record.*spec.member, f)) return Match::Decoded;
  PrependKey(f, spec.key);
  return Match::Failed;
}

template <bool Exact, class J, class T, class R, class M>
Match MatchOne(const J& value, std::string_view key, T& record, const EmbedSpec<R, M>& spec,
               Failure& f) {
  return MatchField<Exact>(value, key, record.*spec.member, f);
}

template <bool Exact, class J, class T>
Match MatchField(const J& value, std::string_view key, T& record, Failure& f) {
  Match result = Match::None;
  std::apply(
      [&](const auto&... spec) {
        (void)((result = MatchOne<Exact>(value, key, record, spec, f), result != Match::None) ||
               ...);
      },
      ObjectFields<T>::kFields);
  return result;
}

template <class K>
bool DecodeKey(const std::string& text, K& key, Failure& f) {
  if constexpr (std::is_same_v<K, std::string>) {
    key = text;
    return true;
  } else {
    static_assert(std::is_integral_v<K> && !std::is_same_v<K, bool>, "map keys: text or integer");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
    if (ec == std::errc() && end == text.data() + text.size()) return true;
    f.what = fmt::format("number \"{}\"", text);
    f.type = TypeName<K>();
    return false;
  }
}

template <class J, class T>
bool DecodeInto(const J& j, T& out, Failure& f) {
  if (j.is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Mismatch<T>(j, f);
    out = j.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    bool fits = j.is_number_unsigned()  ? std::in_range<T>(j.template get<std::uint64_t>())
                : j.is_number_integer() ? std::in_range<T>(j.template get<std::int64_t>())
                                        : false;
    if (!fits) return Mismatch<T>(j, f);
    out = j.is_number_unsigned() ? static_cast<T>(j.template get<std::uint64_t>())
                                 : static_cast<T>(j.template get<std::int64_t>());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Mismatch<T>(j, f);
    double v = j.template get<double>();
    if (v > std::numeric_limits<T>::max() || v < std::numeric_limits<T>::lowest()) {
      return Mismatch<T>(j, f);
    }
    out = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Mismatch<T>(j, f);
    out = j.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (!j.is_string()) return Mismatch<T>(j, f);
    auto t = ParseJsonTime(j.template get_ref<const std::string&>());
    if (!t) {
      f.what = "string " + j.dump();
      f.type = TypeName<T>();
      return false;
    }
    out = *t;
  } else if constexpr (IsBasicJson<T>::value) {
    out = T(j);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeInto(j, *out, f);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Mismatch<T>(j, f);
    out.clear();
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type element{};
      if (!DecodeInto(j[i], element, f)) {
        PrependIndex(f, std::to_string(i));
        return false;
      }
      out.push_back(std::move(element));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return Mismatch<T>(j, f);
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::key_type key{};
      typename T::mapped_type element{};
      if (!DecodeKey(it.key(), key, f) || !DecodeInto(it.value(), element, f)) {
        PrependIndex(f, it.key());
        return false;
      }
      out.insert_or_assign(std::move(key), std::move(element));
    }
  } else if constexpr (JsonRecord<T>) {
    if (!j.is_object()) return Mismatch<T>(j, f);
    for (auto it = j.begin(); it != j.end(); ++it) {
      Match m = MatchField<true>(it.value(), it.key(), out, f);
      if (m == Match::None) m = MatchField<false>(it.value(), it.key(), out, f);
      if (m == Match::Failed) return false;
    }
  } else {
    static_assert(kUnsupported<T>, "no JSON decoding for this type");
  }
  return true;
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsBasicJson<T>::value) {
    return v.is_null();
  } else {
    return false;  // records and times are never left out
  }
}

template <class T>
nlohmann::ordered_json Encode(const T& v);

template <class T>
void EncodeFields(const T& record, nlohmann::ordered_json& out) {
  std::apply(
      [&](const auto&... spec) {
        auto one = [&](const auto& s) {
          if constexpr (requires { s.key; }) {
            const auto& member = record.*s.member;
            if (s.option == FieldOption::OmitEmpty && IsEmpty(member)) return;
            out[std::string(s.key)] = Encode(member);
          } else {
            EncodeFields(record.*s.member, out);
          }
        };
        (one(spec), ...);
      },
      ObjectFields<T>::kFields);
}

template <class T>
nlohmann::ordered_json Encode(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return nlohmann::ordered_json(v);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return nlohmann::ordered_json(TimeText(v));
  } else if constexpr (IsBasicJson<T>::value) {
    return nlohmann::ordered_json(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : v) out.push_back(Encode(element));
    return out;
  } else if constexpr (IsMap<T>::value) {
    // Keys in ascending byte order of their text, also for integer keys.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [key, element] : v) {
      if constexpr (std::is_same_v<typename T::key_type, std::string>) {
        entries.emplace_back(key, &element);
      } else {
        entries.emplace_back(std::to_string(key), &element);
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Appended directly: the keys are unique, and a lookup per key would cost O(n) each.
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(entries.size());
    for (auto& [key, element] : entries) members.emplace_back(std::move(key), Encode(*element));
    return out;
  } else if constexpr (JsonRecord<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    EncodeFields(v, out);
    return out;
  } else {
    static_assert(kUnsupported<T>, "no JSON encoding for this type");
  }
}

}  // namespace json_detail

// Decodes an already parsed JSON value onto `target` by the rules above.
template <class J, class T>
[[nodiscard]] Result<void> DecodeJsonValue(const J& value, T& target) {
  json_detail::Failure failure;
  if (!json_detail::DecodeInto(value, target, failure)) {
    return std::unexpected(json_detail::FailureError(failure));
  }
  return {};
}

// Parses `text` and decodes it onto `target`. A syntax error fails with the parser's text.
template <class T>
[[nodiscard]] Result<void> DecodeJson(std::string_view text, T& target) {
  auto parsed = json_detail::ParseJsonText(text);
  if (!parsed) return std::unexpected(parsed.error());
  return DecodeJsonValue(*parsed, target);
}

// The JSON form of `value`: records as objects with their fields in declared order.
template <class T>
nlohmann::ordered_json EncodeJson(const T& value) {
  return json_detail::Encode(value);
}

}  // namespace brix
