/*
 * Converts between duration texts and nanosecond counts. ParseDuration strips the sign, then takes
 * groups of number and unit off the front of a shrinking view and adds them up as an unsigned
 * magnitude, applying the sign last. DurationText builds its text from the back, starting with the
 * smallest unit and putting each larger piece in front.
 */
#include "api/energy/duration_text.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace skelmor::api {
namespace {

// One more than the largest positive count. The checks on single numbers and groups admit it, and
// the sign decides at the end of ParseDuration whether it fits.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // of a negative duration

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// Both code points for micro are accepted when reading; DurationText writes the first.
constexpr std::array<Unit, 8> kUnits{{{"ns", 1},
                                      {"us", 1'000},
                                      {"\xC2\xB5s", 1'000},  // µs, micro sign
                                      {"\xCE\xBCs", 1'000},  // μs, Greek small mu
                                      {"ms", 1'000'000},
                                      {"s", 1'000'000'000},
                                      {"m", 60'000'000'000},
                                      {"h", 3'600'000'000'000}}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

brix::Error invalid(std::string_view text) {
  return brix::Error::New(brix::ErrorKind::InvalidInput, "invalid duration {:?}", text);
}

// Consumes the leading digits of `s` into `value`; false when they overflow.
bool leadingInt(std::string_view& s, std::uint64_t& value) {
  value = 0;
  while (!s.empty() && isDigit(s.front())) {
    auto digit = static_cast<std::uint64_t>(s.front() - '0');
    // Tested before multiplying, so that value stays within 2^63: after 922337203685477580 a digit
    // 8 is still taken, a 9 is refused.
    if (value > (kMaxMagnitude - digit) / 10) return false;
    value = value * 10 + digit;
    s.remove_prefix(1);
  }
  return true;
}

// Consumes the digits after a decimal point; digits beyond what 63 bits hold only lose precision.
void leadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  while (!s.empty() && isDigit(s.front())) {
    auto digit = static_cast<std::uint64_t>(s.front() - '0');
    // Once a digit does not fit, the later ones are skipped too, which keeps value and scale in
    // step. They are still consumed, so that the view ends up at the unit.
    if (!overflow && value <= (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      value = value * 10 + digit;
      scale *= 10;
    } else {
      overflow = true;
    }
    s.remove_prefix(1);
  }
}

// Writes `value` / 10^precision's fraction digits at the front of `out`, trailing zeros dropped,
// and returns the whole part.
std::uint64_t prependFraction(std::string& out, std::uint64_t value, int precision) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    // Digits come off lowest first, so zeros met before any other digit are the trailing ones. For
    // 1500 with precision 3 this puts ".5" in front of the unit and returns 1.
    auto digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    value /= 10;
  }
  if (significant) out.insert(0, "." + digits);
  return value;
}

void prependInt(std::string& out, std::uint64_t value) { out.insert(0, std::to_string(value)); }

}  // namespace

brix::Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The exact text "0", with or without a sign, is the one number accepted without a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::unexpected(invalid(text));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return std::unexpected(invalid(text));
    std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!leadingInt(s, whole)) return std::unexpected(invalid(text));
    // Lengths are compared because a value of 0 does not tell "0" from no digits at all. So ".5s"
    // and "1.s" pass, while "." fails.
    bool hasWhole = s.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      std::size_t afterPoint = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = s.size() != afterPoint;
    }
    if (!hasWhole && !hasFraction) return std::unexpected(invalid(text));

    // A unit runs up to the next digit or point, so "1h30m" splits into "1h" and "30m" and adds
    // 3600000000000 and 1800000000000 ns.
    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) {
      return brix::Fail(brix::ErrorKind::InvalidInput, "missing unit in duration {:?}", text);
    }
    std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return brix::Fail(brix::ErrorKind::InvalidInput, "unknown unit {:?} in duration {:?}",
                        unitName, text);
    }

    // Dividing the limit keeps the product below from overflowing; for hours the largest whole
    // number is 2562047.
    if (whole > kMaxMagnitude / unit->nanos) return std::unexpected(invalid(text));
    whole *= unit->nanos;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3600000000000 / 10) = 1800000000000. The cast drops what is left
      // below one nanosecond.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit->nanos) / scale));
      if (whole > kMaxMagnitude) return std::unexpected(invalid(text));
    }
    total += whole;
    if (total > kMaxMagnitude) return std::unexpected(invalid(text));
  }
  // Negated while unsigned, so that a total of 2^63 becomes the lowest 64-bit count. Without the
  // minus sign that total is one too large and is refused below.
  if (negative) return Duration(static_cast<std::int64_t>(-total));
  if (total > kMaxMagnitude - 1) return std::unexpected(invalid(text));
  return Duration(static_cast<std::int64_t>(total));
}

std::string DurationText(Duration duration) {
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  // The lowest count has no positive counterpart in 64 signed bits, so the negation is done on the
  // unsigned value.
  std::uint64_t u =
      negative ? -static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int precision = 0;
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      precision = 3;
      out = "\xC2\xB5s";
    } else {
      precision = 6;
      out = "ms";
    }
    // The inner call runs first and puts the fraction before the unit; the whole part it returns
    // then goes in front of both.
    prependInt(out, prependFraction(out, u, precision));
  } else {
    out = "s";
    // 90500000000 ns gives ".5s" and leaves 90 seconds; 90 % 60 makes it "30.5s", and the
    // remaining minute "1m30.5s". Hours are not split into days.
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace skelmor::api
