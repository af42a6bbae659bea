// Generated hostile texts: quotes, backslashes, line feeds, tabs, NUL bytes, bytes that are not
// UTF-8, InfluxQL keywords and comments, separators of the line protocol, and now and then a very
// long text. The same seed gives the same texts.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace skelmor::testing {

class HostileTexts {
 public:
  explicit HostileTexts(std::uint64_t seed) : random_(seed) {}

  // A text of one to a few dozen pieces; about one in `longEvery` is `longSize` bytes or more.
  std::string Next(std::size_t longSize = 2000, unsigned longEvery = 500);

 private:
  std::mt19937_64 random_;
};

// The text as the server shows it: every byte that does not belong to well-formed UTF-8 becomes
// U+FFFD.
std::string AsServerShowsIt(std::string_view text);

// Whether the server takes `text` (as it shows it) as a database or retention policy name: not
// empty, not "." or "..", no "/" or "\", only printable characters.
bool ServerTakesAsObjectName(std::string_view text);

}  // namespace skelmor::testing
