// Fuzz target: NewMessageFromBytes on arbitrary bytes. Aborts (a finding) when
//  - a payload that decodes and encodes does not decode again to the same message;
//  - the two readers disagree: the payload with an extra key whose name holds an escape (which
//    keeps it off the DOM reader) must decode to the same JSON, or fail alike;
//  - the decoder accepts what a strict JSON parser (nlohmann) refuses, or refuses as
//    "invalid JSON" what it accepts, leaving out where the two differ on purpose: bytes that are
//    not UTF-8, escaped surrogates, numbers beyond a double's range, nesting deeper than 1000, and
//    NUL bytes (where nlohmann ends the input).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "brixlib/message.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

std::optional<std::string> viaTextReader(std::string_view payload) {
  const std::size_t open = payload.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || payload[open] != '{') return std::nullopt;
  const std::size_t next = payload.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next != std::string_view::npos && payload[next] == '}';
  return std::string(payload.substr(0, open + 1)) + (empty ? R"("\u007a":0)" : R"("\u007a":0,)") +
         std::string(payload.substr(open + 1));
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether `payload` is free of what nlohmann treats unlike us on purpose, checked loosely: a byte
// that is not ASCII, a NUL, an escape that may be a surrogate, a number that may be out of range.
bool comparableBytes(std::string_view payload) {
  std::size_t digitRun = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
    digitRun = digit(c) ? digitRun + 1 : 0;
    if (digitRun >= 300) return false;
    const std::string_view rest = payload.substr(i + 1);
    if (c == '\\' && (rest.starts_with("ud") || rest.starts_with("uD"))) return false;
    if ((c == 'e' || c == 'E') && rest.find_first_not_of("+-") != std::string_view::npos) {
      const std::string_view exponent = rest.substr(rest.find_first_not_of("+-"));
      if (exponent.size() >= 3 && digit(exponent[0]) && digit(exponent[1]) && digit(exponent[2])) {
        return false;
      }
    }
  }
  return true;
}

// nlohmann's verdict, or nothing where it is not comparable with ours.
std::optional<bool> strictVerdict(std::string_view payload) {
  if (!comparableBytes(payload)) return std::nullopt;
  int depth = 0;
  const auto parsed = nlohmann::json::parse(
      payload,
      [&](int d, nlohmann::json::parse_event_t, nlohmann::json&) {
        depth = std::max(depth, d);
        return true;
      },
      false);
  if (depth >= 1000) return std::nullopt;
  return !parsed.is_discarded();
}

std::string encoded(const brix::BrixMessagePtr& msg) {
  auto json = msg->SerializeToJson();
  return json ? *json : "<" + json.error().Text() + ">";
}

bool syntaxError(const brix::Error& error) { return error.Text().starts_with("invalid JSON: "); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  skelmor::fuzz::SilenceLogs();
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto msg = brix::NewMessageFromBytes(payload);

  if (auto strictAccepts = strictVerdict(payload)) {
    if (msg && !*strictAccepts) std::abort();
    if (!msg && syntaxError(msg.error()) && *strictAccepts) std::abort();
  }

  if (auto forced = viaTextReader(payload)) {
    auto other = brix::NewMessageFromBytes(*forced);
    if (msg.has_value() != other.has_value()) std::abort();
    if (msg && encoded(*msg) != encoded(*other)) std::abort();
    if (!msg && (syntaxError(msg.error()) ? !syntaxError(other.error())
                                          : msg.error().Text() != other.error().Text())) {
      std::abort();
    }
  }

  if (!msg) return 0;
  auto json = (*msg)->SerializeToJson();
  if (!json) return 0;
  auto again = brix::NewMessageFromBytes(*json);
  if (!again || !(**again == **msg)) std::abort();
  return 0;
}
