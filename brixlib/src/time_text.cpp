/*
 * Converts between time points and RFC 3339 style text. FormatRFC3339 splits off the fraction,
 * shifts the whole seconds by the zone offset and prints the calendar fields. ParseTimeText goes
 * the other way: a Scanner consumes the text from left to right as the layout demands, then the
 * ranges are checked, and only then is the UTC time computed. Its errors quote the text that was
 * still unread where scanning stopped.
 */
#include "brixlib/time_text.hpp"

#include <ctime>
#include <limits>

namespace brix {
namespace {

using namespace std::chrono;

// A cursor over the text that reads fixed-width fields and reports what it expected.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  // Reads exactly `count` digits. On failure neither `out` nor the cursor changes, so the error
  // message can show the text from the start of the offending field.
  bool Digits(int count, int& out) {
    if (rest_.size() < static_cast<std::size_t>(count)) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      char c = rest_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    rest_.remove_prefix(static_cast<std::size_t>(count));
    return true;
  }
  bool Char(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  bool Peek(char c) const { return !rest_.empty() && rest_.front() == c; }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

struct ParseFailure {
  std::string what;
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, as it indexes the table.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The local zone's offset from UTC at `t`, in seconds. A 32-bit time_t (the hub's) spans only
// 1901 to 2038; beyond it the offset comes from the same moment whole 28-year cycles nearer,
// which repeat weekdays and leap years (and so daylight-saving dates) until 2100.
long localOffset(sys_seconds t) {
  // 28 years hold 7 leap days, which makes 10227 days or exactly 1461 weeks, so each step lands on
  // the same weekday and date.
  constexpr seconds kCycle = days{28 * 365 + 7};
  while (t.time_since_epoch().count() > std::numeric_limits<std::time_t>::max()) t -= kCycle;
  while (t.time_since_epoch().count() < std::numeric_limits<std::time_t>::min()) t += kCycle;
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

std::string FormatRFC3339(TimePoint t, Zone zone, Fraction fraction) {
  // Rounding down, not toward zero, keeps the fraction positive before 1970: -0.25 s becomes
  // second -1 plus 750 ms.
  auto secs = floor<seconds>(t);
  auto nanosPart = duration_cast<nanoseconds>(t - secs).count();
  // The calendar in 64-bit chrono arithmetic: gmtime_r would stop where a 32-bit time_t does.
  const long offset = zone == Zone::Local ? localOffset(secs) : 0;
  // Adding the offset first lets plain UTC calendar arithmetic yield the local date and clock,
  // including a change of day.
  const auto shown = secs + seconds{offset};
  const auto day = floor<days>(shown);
  const year_month_day date{day};
  const hh_mm_ss clock{shown - day};

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  switch (fraction) {
    case Fraction::None:
      break;
    case Fraction::Millis:
      // Digits beyond the milliseconds are cut off, not rounded, so the fraction never carries
      // into the seconds.
      out += fmt::format(".{:03}", nanosPart / 1'000'000);
      break;
    case Fraction::TrimmedMillis:
    case Fraction::TrimmedNanos: {
      // Zero-padding comes before trimming so that leading zeros survive: 1500000 ns becomes
      // "001500000" and then ".0015". A zero fraction loses all its digits, and the point is left
      // out too.
      std::string digits = fraction == Fraction::TrimmedMillis
                               ? fmt::format("{:03}", nanosPart / 1'000'000)
                               : fmt::format("{:09}", nanosPart);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      if (!digits.empty()) out += "." + digits;
      break;
    }
  }
  // A local zone that is at UTC at this moment also prints Z.
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first so that division and remainder are both positive: -12600 gives 3
    // and 30, printed as -03:30.
    long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
  }
  return out;
}

// The layout decides the date-time separator, the form of the fraction and the form of the zone;
// everything else is fixed-width. A layout without a zone has its text read as UTC.
Result<TimePoint> ParseTimeText(std::string_view text, const TimeLayout& layout) {
  auto fail = [&](std::string_view what) {
    return Fail("parsing time \"{}\" as \"{}\": {}", text, layout.name, what);
  };
  auto cannot = [&](const Scanner& s, std::string_view element) {
    return fail(fmt::format("cannot parse \"{}\" as \"{}\"", s.Rest(), element));
  };

  Scanner s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!s.Digits(4, year)) return cannot(s, "YYYY");
  if (!s.Char('-')) return cannot(s, "-");
  if (!s.Digits(2, month)) return cannot(s, "MM");
  if (!s.Char('-')) return cannot(s, "-");
  if (!s.Digits(2, day)) return cannot(s, "DD");
  if (!s.Char(layout.dateTimeSeparator)) return cannot(s, std::string(1, layout.dateTimeSeparator));
  if (!s.Digits(2, hour)) return cannot(s, "hh");
  if (!s.Char(':')) return cannot(s, ":");
  if (!s.Digits(2, minute)) return cannot(s, "mm");
  if (!s.Char(':')) return cannot(s, ":");
  if (!s.Digits(2, second)) return cannot(s, "ss");

  long long nanos = 0;
  if (layout.fraction == TimeLayout::Frac::ExactlyThree) {
    int millis = 0;
    if (!s.Char('.') || !s.Digits(3, millis)) return cannot(s, ".000");
    nanos = millis * 1'000'000LL;
  } else if (s.Peek('.')) {
    s.Char('.');
    int digits = 0;
    long long value = 0;
    int d = 0;
    // Reads at most nine digits. A tenth stays in the text and makes the zone or the end check
    // fail.
    while (digits < 9 && s.Digits(1, d)) {
      value = value * 10 + d;
      ++digits;
    }
    if (digits == 0) return cannot(s, "fraction");
    // Scales to nanoseconds by the number of digits read: "12" is multiplied by ten seven times
    // and gives 120000000.
    for (int i = digits; i < 9; ++i) value *= 10;
    nanos = value;
  }

  long offsetSeconds = 0;
  if (layout.zone != TimeLayout::ZoneForm::None) {
    if (layout.blankBeforeZone && !s.Char(' ')) return cannot(s, " ");
    // Z is accepted by every zone form but Colon, which demands a numeric offset; LiteralZ accepts
    // nothing else.
    if (layout.zone != TimeLayout::ZoneForm::Colon && s.Char('Z')) {
      // UTC
    } else if (layout.zone == TimeLayout::ZoneForm::LiteralZ) {
      return cannot(s, "Z");
    } else {
      // The sign has to be noted before Char consumes it.
      bool negative = s.Peek('-');
      if (!s.Char('+') && !s.Char('-')) return cannot(s, "Z07:00");
      int oh = 0, om = 0;
      if (!s.Digits(2, oh)) return cannot(s, "hh offset");
      if (layout.zone != TimeLayout::ZoneForm::ZOrNoColon && !s.Char(':')) return cannot(s, ":");
      if (!s.Digits(2, om)) return cannot(s, "mm offset");
      if (oh > 23 || om > 59) return fail("time zone offset out of range");
      // East of UTC is positive: "-03:30" gives -12600.
      offsetSeconds = (oh * 3600L + om * 60L) * (negative ? -1 : 1);
    }
  }
  if (!s.Rest().empty()) return fail(fmt::format("extra text: \"{}\"", s.Rest()));

  // A TimePoint counts nanoseconds in 64 bits: years 1678 to 2261 only.
  if (year < 1678 || year > 2261) return fail("year out of range");
  if (month < 1 || month > 12) return fail("month out of range");
  // Must follow the month check, because daysIn has no bounds check of its own.
  if (day < 1 || day > daysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  sys_days date = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                  std::chrono::day{static_cast<unsigned>(day)};
  // The offset is subtracted to get back to UTC: 01:00 at +02:00 is 23:00 on the day before.
  TimePoint t = date + hours{hour} + minutes{minute} + seconds{second} - seconds{offsetSeconds};
  return t + duration_cast<TimePoint::duration>(nanoseconds{nanos});
}

}  // namespace brix
