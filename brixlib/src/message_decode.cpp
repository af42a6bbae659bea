// NewMessageFromBytes: simdjson's DOM parser first checks that the payload is one well-formed
// JSON text (a malformed one is refused whole), and its DOM serves the common messages. The rest,
// whose reading needs the payload's own text (raw "object" values, list and map elements, exact
// error texts), are read in one pass over the payload with simdjson On-Demand. Only "props",
// "storage" and "tags" are decoded in full, and only when present.
#include <array>
#include <cstring>

#include "brixlib/log.hpp"
#include "brixlib/message.hpp"
#include "message_decode_dom.hpp"
#include "message_decode_keys.hpp"
#include "message_decode_syntax.hpp"
#include "message_decode_values.hpp"

namespace brix {
namespace {

using namespace decode_detail;

// Payloads above this size get parsers of their own, so that one huge message does not leave
// a transport thread holding parsers sized for it: the DOM parser keeps about 14 bytes per byte
// of the largest payload it has seen. Bus messages are a few kilobytes.
constexpr std::size_t kSharedParserLimit = 64 << 10;

template <class T, class Reader>
Result<void> readOptional(od::value& value, std::optional<T>& out, Reader read) {
  bool isNull = false;
  if (!value.is_null().get(isNull) && isNull) return {};
  auto decoded = read(value);
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return {};
}

// The text of a key up to its first quote, as far as one of ours could reach: enough to tell our
// keys from the rest. The padding after the payload keeps the look past a short key in bounds.
std::string_view keyText(const od::raw_json_string& key) {
  constexpr std::size_t kLongest = 8;  // "storage" and its closing quote
  const char* raw = key.raw();
  const void* quote = std::memchr(raw, '"', kLongest);
  if (quote == nullptr) return {};
  return std::string_view(raw, static_cast<std::size_t>(static_cast<const char*>(quote) - raw));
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
      const Key key = KeyOf(keyText(rawKey));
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

// Logs the envelope keys that could not be read and reads "val" if the pass did not.
Result<BrixMessagePtr> finish(BrixMessagePtr msg, const Scan& scan, PayloadReader* reader) {
  for (std::size_t i = 0; i < kTextKeys; ++i) {
    if (scan.text[i] == simdjson::SUCCESS) continue;
    auto err = scan.text[i] == simdjson::NO_SUCH_FIELD ? scan.unread() : scan.text[i];
    log::Logf(kTextKeyInfo[i].level, "[brixlib] NewMessageFromBytes {} err: {}",
              kTextKeyInfo[i].logName, simdjson::error_message(err));
  }

  if (!KnownValueType(msg->ValueType)) return Fail("Unknown value type");
  if (msg->ValueType != kVTypeNull) {
    Result<void> val = scan.val ? *scan.val
                       : reader ? reader->ReadValueAgain(*msg)
                                : std::unexpected(SimdError(scan.unread()));
    if (!val) return std::unexpected(Error::Wrap(val.error(), "val={} err", msg->ValueType));
  }
  if (!scan.optionalKeys) return std::unexpected(scan.optionalKeys.error());
  return msg;
}

struct Parsers {
  simdjson::dom::parser syntax;  // checks the whole payload; its DOM serves most messages
  od::parser reader;             // for the rest
  std::string buffer;            // the padded payload
};

Result<BrixMessagePtr> decodeWith(Parsers& parsers, std::string_view payload) {
  simdjson::dom::element root;
  auto checked = CheckWellFormed(parsers.syntax, parsers.buffer, payload, root);
  if (!checked) return std::unexpected(checked.error());
  auto msg = std::make_shared<BrixMessage>();
  if (checked->rootIsOfJson) {
    Scan scan;
    if (ReadFromDom(root, checked->json, *msg, scan)) return finish(std::move(msg), scan, nullptr);
    *msg = BrixMessage();
  }
  PayloadReader reader;
  reader.Open(parsers.reader, checked->json);
  const Scan& scan = reader.ScanTopLevel(*msg);
  return finish(std::move(msg), scan, &reader);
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
