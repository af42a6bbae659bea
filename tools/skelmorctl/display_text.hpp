// Small texts for people: widths of UTF-8 texts on a terminal, local times, numbers, units.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace skelmor::ctl {

// Columns a UTF-8 text takes on a terminal: one per code point (no wide characters here).
std::size_t DisplayWidth(std::string_view text);
// `text` padded with blanks to `width` columns, on the right (Left) or on the left (Right).
enum class Align { Left, Right };
std::string Pad(std::string_view text, std::size_t width, Align align);

// A local time (the process's time zone): DateTime "2026-12-15 10:00:00", Date "2026-12-15",
// Minute "2026-12-15 10:00", Clock "10:00", ClockSeconds "10:00:30", DayClock "12-15 10:00".
enum class TimeStyle { DateTime, Date, Minute, Clock, ClockSeconds, DayClock };
std::string LocalTime(std::chrono::system_clock::time_point t, TimeStyle style);
std::string LocalTime(std::int64_t unixSeconds, TimeStyle style);

// A number with at most `precision` significant digits and no exponent for everyday sizes:
// 1234.5, 0.25, 3.75, 1200000.
std::string ShortNumber(double value, int precision = 6);

// A whole number of seconds as "3d 4h", "2h 5m", "1m 30s", "12s".
std::string ShortDuration(std::int64_t seconds);

// The unit the service stores a measurement in ("W", "kWh", "A"); empty when it does not know.
std::string_view MeasurementUnit(std::string_view measurement);

}  // namespace skelmor::ctl
