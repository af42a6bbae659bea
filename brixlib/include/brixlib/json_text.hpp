// JSON string escaping and UTF-8 repair shared by the message encoder and decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brix::json_text {

// Length of the well-formed UTF-8 sequence that starts at text[pos], or 0 if the bytes there are
// not one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos);

// `text` with every byte that does not belong to well-formed UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

// Appends `text` as a JSON string in quotes: '"', '\\' and control characters escaped, bytes that
// are not well-formed UTF-8 written as \ufffd, so the output is always valid JSON.
void AppendString(std::string& out, std::string_view text);

}  // namespace brix::json_text
