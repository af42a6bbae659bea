/*
 * Formats numbers, times and padded texts for the terminal. Each function works on its arguments
 * alone, except that local times also depend on the process's time zone. Padding counts code
 * points rather than bytes, so columns that hold accented letters still line up.
 */
#include "display_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace skelmor::ctl {

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 is counted, A9 is not,
    // which gives one column.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;  // not a continuation byte
  }
  return width;
}

std::string Pad(std::string_view text, std::size_t width, Align align) {
  const std::size_t have = DisplayWidth(text);
  // The comparison comes first because the subtraction is unsigned and would wrap round for a text
  // wider than `width`. Such a text is returned whole, not cut.
  const std::string fill(have < width ? width - have : 0, ' ');
  return align == Align::Left ? std::string(text) + fill : fill + std::string(text);
}

std::string LocalTime(std::int64_t unixSeconds, TimeStyle style) {
  const std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  // localtime_r fills the caller's own struct, not the static one that localtime shares between
  // callers.
  localtime_r(&seconds, &parts);
  const char* format = "%Y-%m-%d %H:%M:%S";
  switch (style) {
    case TimeStyle::DateTime:
      break;
    case TimeStyle::Date:
      format = "%Y-%m-%d";
      break;
    case TimeStyle::Minute:
      format = "%Y-%m-%d %H:%M";
      break;
    case TimeStyle::Clock:
      format = "%H:%M";
      break;
    case TimeStyle::ClockSeconds:
      format = "%H:%M:%S";
      break;
    case TimeStyle::DayClock:
      format = "%m-%d %H:%M";
      break;
  }
  // The longest format yields 19 characters for a four-digit year, so 32 bytes leave room for the
  // terminator; strftime returns 0 when a text does not fit.
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

std::string LocalTime(std::chrono::system_clock::time_point t, TimeStyle style) {
  return LocalTime(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
                   style);
}

std::string ShortNumber(double value, int precision) {
  if (std::isnan(value)) return "nan";
  if (value == 0) return "0";
  const double magnitude = std::fabs(value);
  // Very large and very small values would need long rows of zeros in fixed notation; infinity
  // comes this way too.
  if (magnitude >= 1e15 || magnitude < 1e-6) return fmt::format("{:.{}g}", value, precision);
  // Fixed notation with as many decimals as the significant digits leave, zeros trimmed.
  const int intDigits = magnitude >= 1 ? static_cast<int>(std::floor(std::log10(magnitude))) + 1
                                       : -static_cast<int>(std::floor(-std::log10(magnitude)));
  // For 1234.5 and precision 6 there are 4 integer digits, so 2 decimals: "1234.50", trimmed to
  // "1234.5". For 0.025 `intDigits` is -1, so 7 decimals keep the digits after the leading zero.
  const int decimals = std::max(0, precision - intDigits);
  std::string text = fmt::format("{:.{}f}", value, decimals);
  // Without a decimal point the zeros are part of the number: 1200000 must not become 12.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A small negative value can round to "-0", as -0.4 does at precision 0.
  return text == "-0" ? "0" : text;
}

std::string ShortDuration(std::int64_t seconds) {
  // Shows the two largest units and drops the rest without rounding: 7530 gives "2h 5m", and the
  // last 30 seconds are lost.
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d {}h", seconds / 86400, seconds % 86400 / 3600);
}

std::string_view MeasurementUnit(std::string_view measurement) {
  if (measurement == "electricity_meter_power") return "W";
  if (measurement == "electricity_meter_energy" ||
      measurement == "electricity_meter_energy_sampled") {
    return "kWh";
  }
  if (measurement == "electricity_meter_current") return "A";
  return {};
}

}  // namespace skelmor::ctl
