// The BRIX message: one JSON object per publish, with an interface name, a service name, a typed
// value and a few envelope fields.
//
//   {"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"tags":null,
//    "props":{"unit":"W"},"ver":"1","corid":"","ctime":"2024-05-01T12:30:45.12+02:00",
//    "uid":"6d3f1c2e-8a4b-4c1d-9e2f-0a1b2c3d4e5f","src":"-"}
//
// A message is a plain value. The decoder makes a fresh one per payload, which the transport then
// shares read-only between the handler and the receive queues (hence BrixMessagePtr); one built
// with NewMessage belongs to its creator until it is published. Reading a message from several
// threads is safe; changing it is not.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "brixlib/brixtype.hpp"
#include "brixlib/error.hpp"
#include "brixlib/object_decoder.hpp"
#include "brixlib/time_text.hpp"

namespace brix {

using Tags = std::vector<std::string>;
using Props = std::map<std::string, std::string>;

// Carried through unchanged; this system gives it no meaning.
struct Storage {
  StorageStrategy Strategy;  // "strategy", left out when empty
  std::string SubValue;      // "sub_value", left out when empty

  static constexpr auto JsonFields() {
    return std::tuple{Field("strategy", &Storage::Strategy, FieldOption::OmitEmpty),
                      Field("sub_value", &Storage::SubValue, FieldOption::OmitEmpty)};
  }
  bool operator==(const Storage&) const = default;
};

// The typed value. The decoder picks the alternative from the value type name; code building a
// message may use any alternative. Integer literals need their type spelled: Value{5L}.
using Value = std::variant<std::monostate,  // absent: "null", and a received "object"
                           std::string,     // "string", "bin" (kept as received, not base64-decoded)
                           long long,       // "int" as decoded: always 64 bits
                           long,            // a native integer
                           unsigned long,   // a native unsigned integer
                           double,          // "float"
                           bool,            // "bool"
                           std::vector<std::string>,            // "str_array"
                           std::vector<long>,                   // "int_array"
                           std::vector<double>,                 // "float_array"
                           std::vector<bool>,                   // "bool_array"
                           std::map<std::string, std::string>,  // "str_map"
                           std::map<std::string, long>,         // "int_map"
                           std::map<std::string, double>,       // "float_map"
                           std::map<std::string, bool>,         // "bool_map"
                           nlohmann::ordered_json>;  // "object" built in memory, e.g. EncodeJson(record)

// The value's text as it shows in errors: "map[a:1 b:2]", "[1 2]", "<nil>", a record's JSON.
std::string ValueText(const Value& value);
// The name of the held alternative's type: "<nil>", "string", "int64", "int", "uint", "float64",
// "bool", "[]string", "[]int", "[]float64", "[]bool", "map[string]string", "map[string]int",
// "map[string]float64", "map[string]bool", "object".
std::string_view ValueTypeName(const Value& value);

struct BrixMessage {
  std::string Interface;              // "type", e.g. "cmd.pd7.request"
  ServiceNameT Service;               // "serv"
  ValueTypeT ValueType;               // "val_t"
  brix::Value Value;                  // "val"; absent is written as null
  std::string ValueObj;               // the raw bytes of a received "object" value; see SerializeToJson
  std::optional<brix::Tags> Tags;     // "tags"; absent is written as null
  std::optional<Props> Properties;    // "props"; absent is written as null
  std::optional<brix::Storage> Storage;  // "storage"; left out when absent
  std::string Version;                // "ver"; "1" for messages made here
  std::string CorrelationID;          // "corid": the UID of the request this one answers
  std::string ResponseToTopic;        // "resp_to"; left out when empty
  ResourceNameT Source;               // "src"; left out when empty
  std::string CreationTime;           // "ctime"
  std::string UID;                    // "uid"
  std::string Topic;                  // "topic"; left out when empty

  // One compact JSON object with the keys in the order above. Map keys (of "props" and of map
  // values) come in ascending byte order and numbers in the shortest text that reads back to
  // the same value. A message of value type "object" with an absent Value and a non-empty
  // ValueObj writes ValueObj's bytes unchanged as "val", so a received object re-encodes as it
  // came. Fails only on a value JSON cannot hold (a NaN or infinite float).
  [[nodiscard]] Result<std::string> SerializeToJson() const;

  // Typed getters. A held value of another kind fails with
  // "invalid value=<value> type=<expected> exp=<held type>".
  // GetIntValue takes a native integer, a 64-bit one within the native range ("int64 value %d
  // overflows int" otherwise) and an unsigned native one up to the native maximum ("uint value
  // %d overflows int" otherwise). GetFloatValue takes a float only, never an integer.
  [[nodiscard]] Result<long> GetIntValue() const;
  [[nodiscard]] Result<std::string> GetStringValue() const;
  [[nodiscard]] Result<bool> GetBoolValue() const;
  [[nodiscard]] Result<double> GetFloatValue() const;
  [[nodiscard]] Result<std::map<std::string, std::string>> GetStrMapValue() const;
  [[nodiscard]] Result<std::map<std::string, double>> GetFloatMapValue() const;

  // Decodes the "object" value onto `target` with the shared object decoder: the received bytes
  // of ValueObj, or, for a message built in memory, the JSON held in Value.
  template <class T>
  [[nodiscard]] Result<void> GetObjectValue(T& target) const {
    if (ValueObj.empty()) {
      if (const auto* json = std::get_if<nlohmann::ordered_json>(&Value)) {
        return DecodeJsonValue(*json, target);
      }
    }
    return DecodeJson(ValueObj, target);
  }

  // ParseTime(CreationTime).
  TimePoint GetCreationTime() const;

  bool operator==(const BrixMessage&) const = default;
};

using BrixMessagePtr = std::shared_ptr<BrixMessage>;

// A new outgoing message: version "1", the creation time now in local time
// ("2024-05-01T12:30:45.12+02:00": milliseconds with trailing zeros dropped, "Z" at offset 0),
// a new random UID and, when `request` is given, its UID as CorrelationID.
BrixMessagePtr NewMessage(std::string interface, std::string service, std::string valueType,
                          brix::Value value, std::optional<Props> props, std::optional<Tags> tags,
                          const BrixMessage* request);

// NewMessage with the value type "str_map".
BrixMessagePtr NewStrMapMessage(std::string interface, std::string service,
                                std::map<std::string, std::string> value,
                                std::optional<Props> props, std::optional<Tags> tags,
                                const BrixMessage* request);

// Decodes a payload that is one well-formed JSON text, every value of it checked, skipped keys
// included; anything else fails with "invalid JSON: <the syntax problem>" (nesting is limited to
// 1024 levels). Bytes that are not UTF-8 and escaped lone surrogates in texts read as U+FFFD.
// Envelope keys that are missing or not texts are logged and left empty. Fails
// with "Unknown value type" for a missing or unknown "val_t" (or a document that is no object),
// with "val=<val_t> err: <cause>" when "val" cannot be read as its type says (a list element that
// cannot be read is logged and skipped instead; a map member fails the message), and with the
// decoder's error when "props", "storage" or "tags" is present, not null and not of its form. Never
// throws; safe from any thread.
[[nodiscard]] Result<BrixMessagePtr> NewMessageFromBytes(std::string_view payload);

// Year 1 lies outside TimePoint's range; the earliest representable point stands for it.
inline constexpr TimePoint kZeroTime = TimePoint::min();

// Reads a message time in the first of these forms that fits, kZeroTime if none does:
// 2024-05-01T10:00:00.5+02:00, 2024-05-01T10:00:00.5+0200, 2024-05-01 10:00:00.5 +0200,
// 2024-05-01 10:00:00.5 +02:00 (fraction optional, "Z" for UTC in all four).
TimePoint ParseTime(std::string_view text);

}  // namespace brix
