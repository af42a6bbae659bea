/*
 * Checks UTF-8 and writes JSON string literals. Utf8SequenceLength judges one sequence at a time;
 * both writers build on it and replace each byte that starts no valid sequence with U+FFFD, then
 * go on at the next byte.
 */
#include "brixlib/json_text.hpp"

namespace brix::json_text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Returns 0 for an invalid or cut-off sequence. `pos` must be inside the text, as the lead byte is
// read unchecked.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char secondMin = 0x80, secondMax = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondMin = 0xA0;  // no overlong forms
    if (lead == 0xED) secondMax = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondMin = 0x90;  // no overlong forms
    if (lead == 0xF4) secondMax = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first so that no byte past the end is read: E2 82 at the end has 2 bytes
  // left of 3 and gives 0.
  if (left < length || at(1) < secondMin || at(1) > secondMax) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(at(i))) return 0;
  }
  return length;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// Appends to `out`, quotes included, without clearing it.
void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plainFrom = 0;  // start of the run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    // n is 1 for an ASCII byte that needs an escape and 0 for an invalid byte; both go on to the
    // switch and use up one byte.
    std::size_t n = c < 0x80 ? 1 : Utf8SequenceLength(text, i);
    if (n > 1) {
      i += n;
      continue;
    }
    // For a"b the run "a" is copied here, the escaped quote follows, and plainFrom moves to b,
    // which the append after the loop adds.
    out.append(text, plainFrom, i - plainFrom);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += "\\ufffd";
        }
    }
    plainFrom = ++i;
  }
  out.append(text, plainFrom, text.size() - plainFrom);
  out += '"';
}

}  // namespace brix::json_text
