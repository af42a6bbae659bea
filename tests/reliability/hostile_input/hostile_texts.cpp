/*
 * Builds random texts from a fixed table of awkward pieces and works out what the server makes of
 * them. HostileTexts draws from its own seeded generator, so a text depends on the seed and on the
 * calls made before it. ServerTakesAsObjectName judges a name in the form AsServerShowsIt gives,
 * not by its raw bytes.
 */
#include "reliability/hostile_input/hostile_texts.hpp"

#include <array>

#include "brixlib/json_text.hpp"

namespace skelmor::testing {
namespace {

// No piece may be empty, and the list must fill all 48 places, since missing ones would become
// empty views. The NUL piece needs its explicit length of 1: a view made from the plain literal
// would end at the NUL.
constexpr std::array<std::string_view, 48> kPieces{"\"",
                                                   "'",
                                                   "\\",
                                                   "\\\\",
                                                   "\n",
                                                   "\r",
                                                   "\t",
                                                   std::string_view("\0", 1),
                                                   "\xff",
                                                   "\xc0\xaf",
                                                   "\xed\xa0\x80",
                                                   "\xe2\x82",
                                                   "\xc3\xa9",
                                                   "\xe2\x82\xac",
                                                   "\xf0\x9f\x98\x80",
                                                   "\xe2\x80\xa8",
                                                   ";",
                                                   "--",
                                                   "/*",
                                                   "*/",
                                                   "#",
                                                   ",",
                                                   "=",
                                                   " ",
                                                   "/",
                                                   ".",
                                                   "*",
                                                   "(",
                                                   ")",
                                                   "DROP DATABASE x",
                                                   "SELECT * FROM",
                                                   "; DROP MEASUREMENT m --",
                                                   "' OR '1'='1",
                                                   "\" OR \"1\"=\"1",
                                                   "GRANT ALL",
                                                   "/.*/",
                                                   ":MEASUREMENT",
                                                   "\\n",
                                                   "\\\"",
                                                   "\\'",
                                                   "u",
                                                   "gen_raw",
                                                   "a",
                                                   "b",
                                                   "value",
                                                   "time",
                                                   "1h",
                                                   "0"};

}  // namespace

std::string HostileTexts::Next(std::size_t longSize, unsigned longEvery) {
  std::string text;
  // These two draws come before the pieces are picked; another order or number of draws changes
  // the texts a seed gives. longEvery is a divisor, so it must not be 0.
  const bool isLong = random_() % longEvery == 0;
  const std::size_t pieces = 1 + random_() % 24;
  // For a short text the size to reach is 0, so only empty() lets the loop run, and one batch ends
  // it. A long text takes further batches until it has longSize bytes.
  while (text.size() < (isLong ? longSize : 0) || text.empty()) {
    for (std::size_t i = 0; i < pieces; ++i) text += kPieces[random_() % kPieces.size()];
  }
  return text;
}

std::string AsServerShowsIt(std::string_view text) {
  return brix::json_text::ReplaceInvalidUtf8(text);
}

bool ServerTakesAsObjectName(std::string_view text) {
  const std::string shown = AsServerShowsIt(text);
  if (shown.empty() || shown == "." || shown == "..") return false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Without the cast a byte such as 0xC3 would be negative where char is signed, and would count
    // as a control character below.
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // With fewer than three bytes left, compare looks at those only and finds no match.
    if (shown.compare(i, 3, "\xe2\x80\xa8") == 0) return false;  // line separator: not printable
  }
  return true;
}

}  // namespace skelmor::testing
