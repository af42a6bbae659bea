// Duration texts of admin requests: "90s", "1h30m", "0.5h", "-5m", "0".
//
// A text is an optional sign and one or more groups of a decimal number (with an optional
// fraction) directly followed by a unit: ns, us, µs, ms, s, m, h. Written back in the same
// notation, largest units first ("15m0s", "1h0m0s", "1.5ms", "0s"). Pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"

namespace skelmor::api {

using Duration = std::chrono::nanoseconds;

// Fails with `invalid duration "<text>"`, `missing unit in duration "<text>"` or
// `unknown unit "<unit>" in duration "<text>"`; a fraction below one nanosecond is dropped.
[[nodiscard]] brix::Result<Duration> ParseDuration(std::string_view text);

// "0s" for zero; below one second the amount in ns, µs or ms (the largest that keeps it at
// least 1), with a fraction as needed; otherwise hours, minutes and seconds ("1h0m0s", "1m30s",
// "2.5s"), hours and minutes only when there are any.
std::string DurationText(Duration duration);

}  // namespace skelmor::api
