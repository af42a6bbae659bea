/*
 * Creates bus messages and gives typed access to their values. NewMessage fills in the version,
 * the creation time and a new UID, and links a reply to its request. The getters go by the type
 * the Value variant really holds, not by the ValueType text, and return an error on a mismatch.
 * Creation times are written in one form but read in several.
 */
#include "brixlib/message.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "brixlib/uuid.hpp"
#include "brixlib/value_text.hpp"

namespace brix {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the overload that fits the
// held type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

constexpr std::string_view kMessageVersion = "1";

// The forms a message time may take, tried in this order.
constexpr TimeLayout kMessageTimeLayouts[] = {
    kRFC3339,
    {.name = "YYYY-MM-DDThh:mm:ss[.fraction]Z|+hhmm", .zone = TimeLayout::ZoneForm::ZOrNoColon},
    {.name = "YYYY-MM-DD hh:mm:ss[.fraction] Z|+hhmm",
     .dateTimeSeparator = ' ',
     .zone = TimeLayout::ZoneForm::ZOrNoColon,
     .blankBeforeZone = true},
    {.name = "YYYY-MM-DD hh:mm:ss[.fraction] Z|+hh:mm",
     .dateTimeSeparator = ' ',
     .zone = TimeLayout::ZoneForm::ZOrColon,
     .blankBeforeZone = true},
};

template <class T>
Result<T> invalidValue(const Value& value, std::string_view expected) {
  return Fail("invalid value={} type={} exp={}", ValueText(value), expected, ValueTypeName(value));
}

template <class T>
Result<T> heldAs(const Value& value, std::string_view expected) {
  // Only the exact alternative counts, with no conversion: GetFloatValue fails on a held integer.
  if (const T* held = std::get_if<T>(&value)) return *held;
  return invalidValue<T>(value, expected);
}

}  // namespace

std::string ValueText(const Value& value) {
  // For JSON the non-template lambda wins over the generic one. The dump is compact, and its
  // replace handler puts U+FFFD for invalid UTF-8, where the default handler would throw. Other
  // types go to the ValueText template, an exact match that is preferred to converting back to
  // Value and landing here again.
  return std::visit(Overloaded{[](const nlohmann::ordered_json& json) {
                                 return json.dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
                               },
                               [](const auto& held) { return brix::ValueText(held); }},
                    value);
}

std::string_view ValueTypeName(const Value& value) {
  static constexpr std::string_view kNames[] = {
      "<nil>",      "string",           "int64",          "int",
      "uint",       "float64",          "bool",           "[]string",
      "[]int",      "[]float64",        "[]bool",         "map[string]string",
      "map[string]int", "map[string]float64", "map[string]bool", "object",
  };
  // This checks the number of names only; their order must be kept equal to the variant's
  // alternatives by hand.
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  return kNames[value.index()];
}

Result<long> BrixMessage::GetIntValue() const {
  // long and long long are separate alternatives even where both have 64 bits, so each is looked
  // up on its own.
  if (const auto* native = std::get_if<long>(&Value)) return *native;
  if (const auto* wide = std::get_if<long long>(&Value)) {
    // Matters where long has 32 bits: 3000000000 is then refused instead of wrapping.
    if (!std::in_range<long>(*wide)) return Fail("int64 value {} overflows int", *wide);
    return static_cast<long>(*wide);
  }
  if (const auto* unsignedNative = std::get_if<unsigned long>(&Value)) {
    // With a 64-bit long, 9223372036854775807 still passes and one more is refused.
    if (!std::in_range<long>(*unsignedNative)) {
      return Fail("uint value {} overflows int", *unsignedNative);
    }
    return static_cast<long>(*unsignedNative);
  }
  return invalidValue<long>(Value, "int");
}

Result<std::string> BrixMessage::GetStringValue() const {
  return heldAs<std::string>(Value, "string");
}

Result<bool> BrixMessage::GetBoolValue() const { return heldAs<bool>(Value, "bool"); }

Result<double> BrixMessage::GetFloatValue() const { return heldAs<double>(Value, "float64"); }

Result<std::map<std::string, std::string>> BrixMessage::GetStrMapValue() const {
  return heldAs<std::map<std::string, std::string>>(Value, "map[string]string");
}

Result<std::map<std::string, double>> BrixMessage::GetFloatMapValue() const {
  return heldAs<std::map<std::string, double>>(Value, "map[string]float64");
}

TimePoint BrixMessage::GetCreationTime() const { return ParseTime(CreationTime); }

TimePoint ParseTime(std::string_view text) {
  for (const TimeLayout& layout : kMessageTimeLayouts) {
    // "2024-05-01 10:00:00 +0200" fails the first two layouts, which want a "T", and is read by
    // the third.
    if (auto t = ParseTimeText(text, layout)) return *t;
  }
  // An unreadable text gives this value rather than an error, so callers who care must compare
  // with it.
  return kZeroTime;
}

// `valueType` is stored as given and not checked against `value`; the caller must keep the two in
// step.
BrixMessagePtr NewMessage(std::string interface, std::string service, std::string valueType,
                          brix::Value value, std::optional<Props> props, std::optional<Tags> tags,
                          const BrixMessage* request) {
  auto msg = std::make_shared<BrixMessage>();
  msg->Interface = std::move(interface);
  msg->Service = std::move(service);
  msg->ValueType = std::move(valueType);
  msg->Value = std::move(value);
  msg->Properties = std::move(props);
  msg->Tags = std::move(tags);
  msg->Version = std::string(kMessageVersion);
  // Trailing zeros of the milliseconds are dropped: .120 is written as .12, and a whole second has
  // no fraction.
  msg->CreationTime =
      FormatRFC3339(std::chrono::system_clock::now(), Zone::Local, Fraction::TrimmedMillis);
  msg->UID = NewUUIDv4();
  // Only the UID is copied, so the request need not outlive the call.
  if (request != nullptr) msg->CorrelationID = request->UID;
  return msg;
}

BrixMessagePtr NewStrMapMessage(std::string interface, std::string service,
                                std::map<std::string, std::string> value,
                                std::optional<Props> props, std::optional<Tags> tags,
                                const BrixMessage* request) {
  // Pairs the map with its matching type name, so that GetStrMapValue succeeds on the result.
  return NewMessage(std::move(interface), std::move(service), std::string(kVTypeStrMap),
                    brix::Value(std::move(value)), std::move(props), std::move(tags), request);
}

}  // namespace brix
