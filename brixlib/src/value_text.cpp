/*
 * Turns doubles into text in two styles, a general one and one for JSON. Both take the shortest
 * digits that read back to the same double, and they differ in when they switch from plain to
 * exponent form.
 */
#include "brixlib/value_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brix {

std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits in scientific form tell the decimal exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto ePos = sci.find('e');
  int exponent = std::atoi(std::string(sci.substr(ePos + 1)).c_str());
  // Plain form covers the exponents -4 to 5: 123456 stays "123456", while 1234567 becomes
  // "1.234567e+06".
  if (exponent < -4 || exponent >= 6) return std::string(sci);

  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fend - buf));
}

std::string JsonFloatText(double value) {
  char buf[64];
  double magnitude = std::fabs(value);
  // Zero is tested apart, as it lies below 1e-6 but belongs in plain form. The value must be
  // finite, since JSON has no text for NaN or infinity.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, static_cast<std::size_t>(end - buf));
    // "1e-07" -> "1e-7": no zero padding in the exponent.
    auto e = text.find('e');
    // Skips the 'e' and the sign; the loop bound leaves at least one digit.
    std::size_t digits = e + 2;
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
    return text;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace brix
