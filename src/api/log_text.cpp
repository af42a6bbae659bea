/*
 * Renders message values as log text. LogValueText masks passwords in a copy or a fresh parse of a
 * JSON value and dumps the result; other values go through brix::ValueText. CutLogText is a
 * separate step for finished text.
 */
#include "api/log_text.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

#include "brixlib/object_decoder.hpp"

namespace skelmor::api {
namespace {

constexpr std::size_t kLogValueBytes = 32;
constexpr std::string_view kMask = "******";

bool containsPasswordWord(std::string_view text) {
  constexpr std::string_view kWord = "password";
  auto it = std::search(text.begin(), text.end(), kWord.begin(), kWord.end(), [](char a, char b) {
    // Only the searched text is lowered, so kWord must stay in lower case. The cast matters
    // because std::tolower is undefined for negative values.
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != text.end();
}

template <class Json>
void maskPasswords(Json& json) {
  if (json.is_object()) {
    for (auto& [key, member] : json.items()) {
      if (containsPasswordWord(key) && member.is_string() &&
          !member.template get_ref<const std::string&>().empty()) {
        member = kMask;
      } else {
        maskPasswords(member);
      }
    }
  } else if (json.is_array()) {
    for (auto& element : json) maskPasswords(element);
  }
}

template <class Json>
std::string dump(const Json& json) {
  // Without the replace handler, dump throws on invalid UTF-8.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string LogValueText(const brix::BrixMessage& msg) {
  if (const auto* json = std::get_if<nlohmann::ordered_json>(&msg.Value)) {
    // Masks a copy, since the message itself must keep its passwords.
    nlohmann::ordered_json masked = *json;
    maskPasswords(masked);
    return dump(masked);
  }
  if (std::holds_alternative<std::monostate>(msg.Value) && !msg.ValueObj.empty()) {
    // Parsing only when a password could be inside keeps large query answers cheap to log.
    if (!containsPasswordWord(msg.ValueObj)) return msg.ValueObj;
    // The depth-limited parser: the text comes from the bus.
    auto parsed = brix::json_detail::ParseJsonText(msg.ValueObj);
    // The raw text is withheld because it contains the password word and could not be masked.
    if (!parsed) return "<unreadable object holding a password key>";
    maskPasswords(*parsed);
    return dump(*parsed);
  }
  return brix::ValueText(msg.Value);
}

std::string CutLogText(std::string text) {
  if (text.size() > kLogValueBytes) {
    text.resize(kLogValueBytes);
    text += "...";
  }
  return text;
}

}  // namespace skelmor::api
