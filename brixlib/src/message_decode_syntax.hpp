// The syntax check in front of the message readers: a payload is read only once simdjson's DOM
// parser has taken it as one well-formed JSON text, every value of it, skipped ones included.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"

namespace brix::decode_detail {

// Copies `text` into `buffer` followed by the zeroed padding simdjson reads past the end.
simdjson::padded_string_view Padded(std::string& buffer, std::string_view text);

// The text the readers work on, in the buffer given to CheckWellFormed.
struct CheckedText {
  simdjson::padded_string_view json;
  bool rootIsOfJson = false;  // `root` is the document of `json`, not of a stand-in for it
};

// Parses `payload` with `parser` into `root`. Two repairs of text, not of syntax, come first when
// the parser needs them: bytes that are not UTF-8 become U+FFFD, and so do escaped lone surrogates
// (\ud800 without its pair). A number beyond a double's range is well-formed: it is checked
// against the JSON grammar here and the rest of the document parsed with 0 in its place, so
// `root` is then of that stand-in. Anything else the parser refuses fails with
// "invalid JSON: <the parser's text>", e.g. a trailing comma, a bad literal, a leading zero,
// a second value after the object, a cut document, or nesting deeper than the parser's limit.
[[nodiscard]] Result<CheckedText> CheckWellFormed(simdjson::dom::parser& parser,
                                                  std::string& buffer, std::string_view payload,
                                                  simdjson::dom::element& root);

// `text` with every escaped lone surrogate replaced by \ufffd; nothing when there is none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);

// `text` with every number token replaced by 0 and blanks to the same length; nothing when a
// token that starts like a number is not one by the JSON grammar.
std::optional<std::string> NumbersAsZero(std::string_view text);

}  // namespace brix::decode_detail
