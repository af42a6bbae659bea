/*
 * Decides whether a payload is one well-formed JSON text and leaves the text to be read in the
 * caller's buffer. CheckWellFormed parses in a loop: a refusal for bad UTF-8, a bad string or a
 * bad number leads to one matching remedy and another parse, and any other refusal is final. The
 * first two remedies change the text that is kept. The number remedy changes only a temporary
 * copy, so the buffer still holds the numbers as they were sent.
 */
#include "message_decode_syntax.hpp"

#include <cstring>

#include "brixlib/json_text.hpp"

namespace brix::decode_detail {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where a scalar token ends, as simdjson splits them: at a structural character, a blank or a
// quote.
bool endsToken(char c) {
  return std::string_view("{}[]:,\" \t\n\r").find(c) != std::string_view::npos;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumber(std::string_view t) {
  std::size_t i = 0;
  // Moves i over a run of digits and tells whether there was at least one, so "1." and "1e+" fail.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && digit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Whatever is left over makes the token invalid: in "012" the zero is taken alone and i stops at
  // 1 of 3.
  return i == t.size();
}

// The code unit of the \uXXXX escape at text[pos] (which is the backslash), or -1.
long escapedUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    if (!hexDigit(text[i])) return -1;
    // Setting bit 0x20 turns an upper-case letter into lower case, so 'D' gives 13. D800 builds up
    // as 13, 216, 3456, 55296.
    unit = unit * 16 + (digit(text[i]) ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
  }
  return unit;
}

// The -1 of escapedUnit lies in neither surrogate range, so other escapes need no test of their
// own.
bool highSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool lowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

Error invalidJson(simdjson::error_code err) {
  return Error::New("invalid JSON: {}", simdjson::error_message(err));
}

}  // namespace

// The view points into `buffer` and is good only until that is changed. `text` must not itself
// view `buffer`, since the resize may move the storage.
simdjson::padded_string_view Padded(std::string& buffer, std::string_view text) {
  buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(buffer.data(), text.data(), text.size());
  std::memset(buffer.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(buffer.data(), text.size(), buffer.size());
}

// Backslashes stand only in strings in a well-formed text, and each starts a pair, so walking
// the escapes from the start finds every \u escape without tracking the quotes.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    const long unit = escapedUnit(text, i);
    if (highSurrogate(unit) && lowSurrogate(escapedUnit(text, i + 6))) {
      i += 12;
      continue;
    }
    if (!highSurrogate(unit) && !lowSurrogate(unit)) {
      i += 2;
      continue;
    }
    out.append(text.substr(copied, i - copied)).append("\\ufffd");
    i += 6;
    copied = i;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> NumbersAsZero(std::string_view text) {
  std::string out(text);
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // The character after a backslash is skipped, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (endsToken(c)) continue;
    std::size_t end = i;
    while (end < text.size() && !endsToken(text[end])) ++end;
    // Words such as true, or garbage, stay as they are for the parser to judge. The number -1e999
    // becomes 0 and five blanks.
    if (c == '-' || digit(c)) {
      if (!jsonNumber(text.substr(i, end - i))) return std::nullopt;
      out[i] = '0';
      std::memset(out.data() + i + 1, ' ', end - i - 1);
    }
    // The loop's ++i then lands on the character that ended the token, which may be a quote
    // opening a string.
    i = end - 1;
  }
  return out;
}

Result<CheckedText> CheckWellFormed(simdjson::dom::parser& parser, std::string& buffer,
                                    std::string_view payload, simdjson::dom::element& root) {
  std::string repaired;  // the payload after the repairs of text, once one was needed
  std::string_view text = payload;
  bool utf8Repaired = false, surrogatesRepaired = false, numbersAsZero = false;
  // A round that does not return sets one of the three flags, so there are at most four rounds.
  for (;;) {  // each repair is tried once, in the order the parser runs into the need

    const simdjson::padded_string_view json = Padded(buffer, text);
    // This value stands when NumbersAsZero finds a malformed number. The flag is set by then, so
    // the last branch reports it.
    simdjson::error_code err = simdjson::NUMBER_ERROR;
    if (!numbersAsZero) {
      // With false the parser does not make its own padded copy; Padded has already supplied the
      // padding.
      err = parser.parse(json.data(), json.size(), false).get(root);
    } else if (auto zeroed = NumbersAsZero(text)) {
      // May go away after the parse: the DOM keeps its strings and numbers in the parser's memory,
      // not in this text.
      std::string standIn;
      const auto view = Padded(standIn, *zeroed);
      err = parser.parse(view.data(), view.size(), false).get(root);
    }
    if (!err) return CheckedText{json, !numbersAsZero};

    if (err == simdjson::UTF8_ERROR && !utf8Repaired) {
      utf8Repaired = true;
      repaired = json_text::ReplaceInvalidUtf8(text);
      text = repaired;
    } else if (err == simdjson::STRING_ERROR && !surrogatesRepaired) {
      surrogatesRepaired = true;
      auto replaced = ReplaceLoneSurrogates(text);
      // Without a lone surrogate the string is bad for another reason, such as an unknown escape,
      // and no repair applies.
      if (!replaced) return std::unexpected(invalidJson(err));
      repaired = std::move(*replaced);
      text = repaired;
    } else if (err == simdjson::NUMBER_ERROR && !numbersAsZero) {
      numbersAsZero = true;
    } else {
      return std::unexpected(invalidJson(err));
    }
  }
}

}  // namespace brix::decode_detail
