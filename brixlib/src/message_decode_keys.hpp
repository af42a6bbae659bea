// The top-level keys of a BRIX payload that the decoder reads, and what one pass over them found.
// Shared by the two readers: the one over simdjson's DOM and the one over On-Demand values.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "brixlib/log.hpp"
#include "brixlib/message.hpp"

namespace brix::decode_detail {

// The keys we read, the envelope texts first in the order they are reported.
// clang-format off
enum Key : std::size_t {
  kType, kServ, kValT, kUid, kCorid, kCtime, kRespTo, kSrc, kTopic, kVer,  // texts
  kVal, kProps, kStorage, kTags, kOtherKey
};
// clang-format on
inline constexpr std::size_t kTextKeys = kVal;

struct TextKey {
  std::string_view logName;  // how the key is named in the log line
  std::string BrixMessage::*field;
  log::Level level;  // of the log line when the key is missing or not a text
};

inline constexpr std::array<TextKey, kTextKeys> kTextKeyInfo = {{
    {"type", &BrixMessage::Interface, log::Level::Warning},
    {"serv", &BrixMessage::Service, log::Level::Warning},
    {"val_t", &BrixMessage::ValueType, log::Level::Warning},
    {"uid", &BrixMessage::UID, log::Level::Trace},
    {"coreid", &BrixMessage::CorrelationID, log::Level::Trace},
    {"ctime", &BrixMessage::CreationTime, log::Level::Trace},
    {"resp_t", &BrixMessage::ResponseToTopic, log::Level::Trace},
    {"src", &BrixMessage::Source, log::Level::Trace},
    {"topic", &BrixMessage::Topic, log::Level::Trace},
    {"ver", &BrixMessage::Version, log::Level::Trace},
}};

inline constexpr std::array<std::string_view, kOtherKey> kKeyNames = {
    "type", "serv",  "val_t", "uid", "corid", "ctime",   "resp_to",
    "src",  "topic", "ver",   "val", "props", "storage", "tags"};

namespace key_detail {
// (10 * length + first + last) % 32 differs for every name of ours: one table look-up and one
// comparison find a key, with no branch per candidate to mispredict.
constexpr std::size_t hash(std::string_view name) {
  return (10 * name.size() + static_cast<unsigned char>(name.front()) +
          static_cast<unsigned char>(name.back())) %
         32;
}
constexpr std::array<Key, 32> table() {
  std::array<Key, 32> slots{};
  slots.fill(kOtherKey);
  for (std::size_t k = 0; k < kOtherKey; ++k) slots[hash(kKeyNames[k])] = static_cast<Key>(k);
  return slots;
}
inline constexpr std::array<Key, 32> kTable = table();
constexpr bool perfect() {
  for (std::size_t k = 0; k < kOtherKey; ++k) {
    if (kTable[hash(kKeyNames[k])] != k) return false;
  }
  return true;
}
static_assert(perfect(), "two key names share a slot: change the hash");
}  // namespace key_detail

// The key named `name` as it stands in the payload, escapes and all.
inline Key KeyOf(std::string_view name) {
  if (name.empty()) return kOtherKey;
  const Key key = key_detail::kTable[key_detail::hash(name)];
  return key != kOtherKey && kKeyNames[key] == name ? key : kOtherKey;
}

// What one pass over the top-level object found. The first occurrence of a key counts.
struct Scan {
  std::array<simdjson::error_code, kTextKeys> text;  // per text key: SUCCESS once read
  simdjson::error_code broken = simdjson::SUCCESS;   // the document failed here
  bool sawVal = false;
  std::optional<Result<void>> val;  // when "val" could be read during the pass
  Result<void> optionalKeys;        // the first failure among props, storage and tags

  Scan() { text.fill(simdjson::NO_SUCH_FIELD); }

  // The error of a key that was not read: missing, or lost with the rest of a broken document.
  simdjson::error_code unread() const { return broken ? broken : simdjson::NO_SUCH_FIELD; }
};

}  // namespace brix::decode_detail
