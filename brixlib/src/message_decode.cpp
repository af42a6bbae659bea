// NewMessageFromBytes: simdjson's DOM parser first checks that the payload is one well-formed
// JSON text (a malformed one is refused whole); then the top-level keys are found in one pass
// over the payload with simdjson On-Demand. Only "props", "storage" and "tags" are decoded in
// full, and only when present.
#include <array>

#include "brixlib/log.hpp"
#include "brixlib/message.hpp"
#include "message_decode_syntax.hpp"
#include "message_decode_values.hpp"

namespace brix {
namespace {

using namespace decode_detail;

// Payloads above this size get parsers of their own, so that one huge message does not leave
// a transport thread holding parsers sized for it.
constexpr std::size_t kSharedParserLimit = 1 << 20;

// The keys we read, the envelope texts first in the order they are reported.
enum Key : std::size_t {
  kType, kServ, kValT, kUid, kCorid, kCtime, kRespTo, kSrc, kTopic, kVer,  // texts
  kVal, kProps, kStorage, kTags, kOtherKey
};
constexpr std::size_t kTextKeys = kVal;

struct TextKey {
  std::string_view logName;  // how the key is named in the log line
  std::string BrixMessage::*field;
  log::Level level;  // of the log line when the key is missing or not a text
};

constexpr std::array<TextKey, kTextKeys> kTextKeyInfo = {{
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

// Keys are compared as they stand in the payload, escapes and all.
Key keyOf(const od::raw_json_string& key) {
  switch (key.raw()[0]) {
    case 't':
      return key.unsafe_is_equal("type") ? kType
             : key.unsafe_is_equal("tags") ? kTags
             : key.unsafe_is_equal("topic") ? kTopic
                                            : kOtherKey;
    case 's':
      return key.unsafe_is_equal("serv") ? kServ
             : key.unsafe_is_equal("src") ? kSrc
             : key.unsafe_is_equal("storage") ? kStorage
                                              : kOtherKey;
    case 'v':
      return key.unsafe_is_equal("val_t") ? kValT
             : key.unsafe_is_equal("val") ? kVal
             : key.unsafe_is_equal("ver") ? kVer
                                          : kOtherKey;
    case 'u': return key.unsafe_is_equal("uid") ? kUid : kOtherKey;
    case 'c':
      return key.unsafe_is_equal("corid") ? kCorid : key.unsafe_is_equal("ctime") ? kCtime : kOtherKey;
    case 'r': return key.unsafe_is_equal("resp_to") ? kRespTo : kOtherKey;
    case 'p': return key.unsafe_is_equal("props") ? kProps : kOtherKey;
    default: return kOtherKey;
  }
}

// What one pass over the top-level object found. The first occurrence of a key counts.
struct Scan {
  std::array<simdjson::error_code, kTextKeys> text;  // per text key: SUCCESS once read
  simdjson::error_code broken = simdjson::SUCCESS;    // the document failed here
  bool sawVal = false;
  std::optional<Result<void>> val;  // when "val" could be read during the pass
  Result<void> optionalKeys;        // the first failure among props, storage and tags

  Scan() { text.fill(simdjson::NO_SUCH_FIELD); }

  // The error of a key that was not read: missing, or lost with the rest of a broken document.
  simdjson::error_code unread() const { return broken ? broken : simdjson::NO_SUCH_FIELD; }
};

template <class T, class Reader>
Result<void> readOptional(od::value& value, std::optional<T>& out, Reader read) {
  bool isNull = false;
  if (!value.is_null().get(isNull) && isNull) return {};
  auto decoded = read(value);
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return {};
}

class PayloadReader {
 public:
  void Open(od::parser& parser, simdjson::padded_string_view json) {
    scan_ = Scan();
    scan_.broken = parser.iterate(json).get(doc_);
    if (!scan_.broken) scan_.broken = doc_.get_object().get(object_);
  }

  // Reads every key of ours in one pass. "val" is read on the way when its type is known by then
  // and reading it logs nothing; otherwise ReadValueAgain finds it after the envelope is logged.
  const Scan& ScanTopLevel(BrixMessage& msg) {
    if (scan_.broken) return scan_;
    std::array<bool, kOtherKey> seen{};
    std::optional<Props> props;
    std::optional<Tags> tags;
    std::optional<Storage> storage;
    std::array<Result<void>, 3> optional;  // props, storage, tags
    for (auto item : object_) {
      od::raw_json_string rawKey;
      od::value value;
      scan_.broken = item.key().get(rawKey);
      if (!scan_.broken) scan_.broken = item.value().get(value);
      if (scan_.broken) break;
      const Key key = keyOf(rawKey);
      if (key == kOtherKey || seen[key]) continue;
      seen[key] = true;
      if (key < kTextKeys) {
        std::string_view text;
        auto err = value.get_string().get(text);
        scan_.text[key] = err;
        if (!err) (msg.*kTextKeyInfo[key].field).assign(text);
        if (err && err != simdjson::INCORRECT_TYPE) {
          scan_.broken = err;
          break;
        }
      } else if (key == kVal) {
        scan_.sawVal = true;
        const bool typeKnown = scan_.text[kValT] == simdjson::SUCCESS;
        if (typeKnown && KnownValueType(msg.ValueType) && !ValueReadLogs(msg.ValueType)) {
          scan_.val = ReadValue(value, msg);
        }
      } else if (key == kProps) {
        optional[0] = readOptional(value, props, ReadProps);
      } else if (key == kStorage) {
        optional[1] = readOptional(value, storage, ReadStorage);
      } else if (key == kTags) {
        optional[2] = readOptional(value, tags, ReadTags);
      }
      // Some failures make simdjson give the document up (its iterator loses the parser); then
      // nothing may read from it again. The syntax check in front makes this unreachable unless
      // On-Demand refuses what the DOM parser accepted.
      if (!doc_.is_alive()) {
        scan_.broken = simdjson::TAPE_ERROR;
        break;
      }
    }
    msg.Properties = std::move(props);
    msg.Storage = std::move(storage);
    msg.Tags = std::move(tags);
    for (auto& r : optional) {
      if (!r && scan_.optionalKeys) scan_.optionalKeys = std::move(r);
    }
    return scan_;
  }

  // Reads "val" with a second, partial pass. A document that broke during the first pass is not
  // touched again: simdjson has given up on it.
  Result<void> ReadValueAgain(BrixMessage& msg) {
    if (!scan_.sawVal || scan_.broken || !doc_.is_alive()) {
      return std::unexpected(SimdError(scan_.unread()));
    }
    od::value value;
    bool ignored = false;
    auto err = object_.reset().get(ignored);
    if (!err) err = object_.find_field_unordered("val").get(value);
    if (err) return std::unexpected(SimdError(err));
    return ReadValue(value, msg);
  }

 private:
  od::document doc_;
  od::object object_;
  Scan scan_;
};

Result<BrixMessagePtr> decode(PayloadReader& reader) {
  auto msg = std::make_shared<BrixMessage>();
  const Scan& scan = reader.ScanTopLevel(*msg);
  for (std::size_t i = 0; i < kTextKeys; ++i) {
    if (scan.text[i] == simdjson::SUCCESS) continue;
    auto err = scan.text[i] == simdjson::NO_SUCH_FIELD ? scan.unread() : scan.text[i];
    log::Logf(kTextKeyInfo[i].level, "[brixlib] NewMessageFromBytes {} err: {}",
              kTextKeyInfo[i].logName, simdjson::error_message(err));
  }

  if (!KnownValueType(msg->ValueType)) return Fail("Unknown value type");
  if (msg->ValueType != kVTypeNull) {
    Result<void> val = scan.val ? *scan.val : reader.ReadValueAgain(*msg);
    if (!val) return std::unexpected(Error::Wrap(val.error(), "val={} err", msg->ValueType));
  }
  if (!scan.optionalKeys) return std::unexpected(scan.optionalKeys.error());
  return msg;
}

struct Parsers {
  simdjson::dom::parser syntax;  // checks the whole payload
  od::parser reader;
  std::string buffer;  // the padded payload
};

Result<BrixMessagePtr> decodeWith(Parsers& parsers, std::string_view payload) {
  simdjson::dom::element root;
  auto checked = CheckWellFormed(parsers.syntax, parsers.buffer, payload, root);
  if (!checked) return std::unexpected(checked.error());
  PayloadReader reader;
  reader.Open(parsers.reader, checked->json);
  return decode(reader);
}

}  // namespace

Result<BrixMessagePtr> NewMessageFromBytes(std::string_view payload) {
  if (payload.size() > kSharedParserLimit) {
    Parsers parsers;
    return decodeWith(parsers, payload);
  }
  // Parsers and buffer per thread, reused: allocating them costs more than a small message.
  thread_local Parsers parsers;
  return decodeWith(parsers, payload);
}

}  // namespace brix
