// Date-time texts: RFC 3339 and its relatives, parsed by layout and formatted in UTC or local time.
//
// Layouts describe the accepted shape of a text rather than using one fixed grammar, because the
// bus and the admin requests each accept their own list of forms tried in order.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"

namespace brix {

using TimePoint = std::chrono::system_clock::time_point;

enum class Zone { Utc, Local };

enum class Fraction {
  None,           // 2024-05-01T10:00:00Z
  Millis,         // always three digits: 2024-05-01T10:00:00.120Z
  TrimmedMillis,  // one to three digits, trailing zeros and a zero fraction dropped: .12
  TrimmedNanos,   // one to nine digits, trailing zeros and a zero fraction dropped
};

// Writes `t` as date "T" time [fraction] zone; the zone is "Z" in UTC (and for a local zone at
// offset zero) and "+hh:mm"/"-hh:mm" otherwise.
std::string FormatRFC3339(TimePoint t, Zone zone, Fraction fraction);

struct TimeLayout {
  enum class Frac {
    Optional,      // a "." and one to nine digits may follow the seconds
    ExactlyThree,  // "." and exactly three digits must follow the seconds
  };
  enum class ZoneForm {
    None,        // no zone: the time is read as UTC
    LiteralZ,    // the letter Z, read as UTC
    ZOrColon,    // Z or +hh:mm / -hh:mm
    Colon,       // +hh:mm / -hh:mm only
    ZOrNoColon,  // Z or +hhmm / -hhmm
  };

  std::string_view name;  // shown in parse errors, e.g. "YYYY-MM-DDThh:mm:ssZhh:mm"
  char dateTimeSeparator = 'T';
  Frac fraction = Frac::Optional;
  ZoneForm zone = ZoneForm::ZOrColon;
  bool blankBeforeZone = false;
};

// The RFC 3339 layout: date "T" time, optional fraction, Z or a signed hh:mm offset.
inline constexpr TimeLayout kRFC3339{.name = "YYYY-MM-DDThh:mm:ss[.fraction]Z|+hh:mm"};

// Parses the whole of `text` by `layout`. Errors read
// `parsing time "<text>" as "<layout name>": <what is wrong>`.
[[nodiscard]] Result<TimePoint> ParseTimeText(std::string_view text, const TimeLayout& layout);

}  // namespace brix
