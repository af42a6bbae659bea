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

// The key named by a key text whose first character is `first`; `is(name)` compares the whole
// key with a name. Keys are compared as they stand in the payload, escapes and all.
template <class Is>
Key KeyOf(char first, Is is) {
  switch (first) {
    case 't':
      return is("type") ? kType : is("tags") ? kTags : is("topic") ? kTopic : kOtherKey;
    case 's':
      return is("serv") ? kServ : is("src") ? kSrc : is("storage") ? kStorage : kOtherKey;
    case 'v':
      return is("val_t") ? kValT : is("val") ? kVal : is("ver") ? kVer : kOtherKey;
    case 'u':
      return is("uid") ? kUid : kOtherKey;
    case 'c':
      return is("corid") ? kCorid : is("ctime") ? kCtime : kOtherKey;
    case 'r':
      return is("resp_to") ? kRespTo : kOtherKey;
    case 'p':
      return is("props") ? kProps : kOtherKey;
    default:
      return kOtherKey;
  }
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
