// The protocol's name types and the value type names a BRIX message carries in "val_t".
//
// The name types are plain texts; their names say which role a text plays in a message or a
// topic. They add no behaviour.
#pragma once

#include <string>
#include <string_view>

namespace brix {

using ServiceNameT = std::string;     // "serv" of a message, sv of a topic
using ValueTypeT = std::string;       // "val_t" of a message
using ResourceNameT = std::string;    // "src" of a message, rn of a topic
using ResourceTypeT = std::string;    // rt of a topic
using MsgTypeT = std::string;         // mt of a topic
using StorageStrategy = std::string;  // "strategy" of a message's storage record

// The value type names of "val_t".
inline constexpr std::string_view kVTypeString = "string";
inline constexpr std::string_view kVTypeInt = "int";
inline constexpr std::string_view kVTypeFloat = "float";
inline constexpr std::string_view kVTypeBool = "bool";
inline constexpr std::string_view kVTypeNull = "null";
inline constexpr std::string_view kVTypeBinary = "bin";
inline constexpr std::string_view kVTypeObject = "object";
inline constexpr std::string_view kVTypeStrArray = "str_array";
inline constexpr std::string_view kVTypeIntArray = "int_array";
inline constexpr std::string_view kVTypeFloatArray = "float_array";
inline constexpr std::string_view kVTypeBoolArray = "bool_array";
inline constexpr std::string_view kVTypeStrMap = "str_map";
inline constexpr std::string_view kVTypeIntMap = "int_map";
inline constexpr std::string_view kVTypeFloatMap = "float_map";
inline constexpr std::string_view kVTypeBoolMap = "bool_map";

}  // namespace brix
