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
  if (exponent < -4 || exponent >= 6) return std::string(sci);

  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fend - buf));
}

}  // namespace brix
