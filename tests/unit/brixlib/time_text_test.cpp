/*
 * Parses time texts by layout and formats instants as RFC 3339, using utc() to build the expected
 * instants from calendar parts. Parsing is checked for the instant or for the reason of a failure,
 * formatting for the exact text, and some cases send the output of one through the other. The
 * local-time cases change TZ for the whole process during one call, so they must not run beside
 * threads that read it.
 */
#include "brixlib/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brix {
namespace {

using namespace std::chrono;

// Cuts the nanoseconds to the clock's resolution. The other parts are added without range checks,
// so callers have to pass a valid date.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long nanos = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         duration_cast<TimePoint::duration>(nanoseconds{nanos});
}

// Formats `t` in local time in a fixed zone two hours east of UTC, without daylight saving.
std::string formatInFixedZone(TimePoint t, Fraction fraction) {
  // The pointer may go stale once setenv runs, so the value is copied first; afterwards `old` only
  // tells an unset TZ from an empty one.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // POSIX counts these offsets westward, so -2 gives +02:00.
  setenv("TZ", "XST-2", 1);
  tzset();
  std::string local = FormatRFC3339(t, Zone::Local, fraction);
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  return local;
}

TEST(TimeTextTest, ParsesRFC3339Variants) {
  // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00, and 10:00 at -01:30 is 11:30.
  const struct {
    const char* text;
    TimePoint want;
  } kCases[] = {
      {"2024-05-01T10:00:00Z", utc(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T10:00:00+02:00", utc(2024, 5, 1, 8, 0, 0)},
      {"2024-05-01T10:00:00-01:30", utc(2024, 5, 1, 11, 30, 0)},
      {"2024-05-01T10:00:00.123456789+02:00", utc(2024, 5, 1, 8, 0, 0, 123456789)},
      {"2024-05-01T10:00:00.5Z", utc(2024, 5, 1, 10, 0, 0, 500000000)},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTimeText(c.text, kRFC3339);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TimeTextTest, RejectsMalformedTextsWithReason) {
  // A layout mismatch quotes the text left at the point of failure and the layout part expected
  // there, so a missing zone shows up as an empty quote. Well-formed dates can fail too: 2023 has
  // no February 29.
  const struct {
    const char* text;
    const char* fragment;
  } kCases[] = {
      {"01/05/2024", "cannot parse \"01/05/2024\" as \"YYYY\""},
      {"2024-05-01 10:00:00Z", "cannot parse \" 10:00:00Z\" as \"T\""},
      {"2024-05-01T10:00:00", "cannot parse \"\" as \"Z07:00\""},
      {"2024-13-01T10:00:00Z", "month out of range"},
      {"0001-01-01T00:00:00Z", "year out of range"},
      {"9999-12-31T23:59:59Z", "year out of range"},
      {"2023-02-29T10:00:00Z", "day out of range"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T10:00:00Zjunk", "extra text: \"junk\""},
      {"2024-05-01T10:00:00.Z", "as \"fraction\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTimeText(c.text, kRFC3339);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(c.fragment), std::string::npos) << got.error().Text();
    // Searching backwards from position 0 can match only at the start, so the message must begin
    // with the quoted input.
    EXPECT_EQ(got.error().Text().rfind(std::string("parsing time \"") + c.text + "\"", 0), 0u);
  }
}

TEST(TimeTextTest, LayoutVariants) {
  // The blank before the zone belongs to the layout, and this zone form has no colon, so +0200
  // passes and +02:00 is refused.
  TimeLayout spaced{.name = "YYYY-MM-DD hh:mm:ss Z0700",
                    .dateTimeSeparator = ' ',
                    .zone = TimeLayout::ZoneForm::ZOrNoColon,
                    .blankBeforeZone = true};
  EXPECT_EQ(*ParseTimeText("2024-05-01 10:00:00 +0200", spaced), utc(2024, 5, 1, 8, 0, 0));
  EXPECT_FALSE(ParseTimeText("2024-05-01 10:00:00 +02:00", spaced).has_value());

  TimeLayout millisZ{.name = "YYYY-MM-DDThh:mm:ss.000Z",
                     .fraction = TimeLayout::Frac::ExactlyThree,
                     .zone = TimeLayout::ZoneForm::LiteralZ};
  EXPECT_EQ(*ParseTimeText("2024-05-01T10:00:00.120Z", millisZ),
            utc(2024, 5, 1, 10, 0, 0, 120000000));
  EXPECT_FALSE(ParseTimeText("2024-05-01T10:00:00.12Z", millisZ).has_value());
  // +00:00 means the same instant as Z, but the literal form takes only the letter.
  EXPECT_FALSE(ParseTimeText("2024-05-01T10:00:00.120+00:00", millisZ).has_value());

  TimeLayout noZone{.name = "YYYY-MM-DD hh:mm:ss", .dateTimeSeparator = ' ',
                    .zone = TimeLayout::ZoneForm::None};
  // A text without a zone is read as UTC.
  EXPECT_EQ(*ParseTimeText("2024-05-01 10:00:00", noZone), utc(2024, 5, 1, 10, 0, 0));
}

TEST(TimeTextTest, FormatsInUtcAndLocalTime) {
  TimePoint t = utc(2024, 5, 1, 10, 30, 45, 120000000);
  EXPECT_EQ(FormatRFC3339(t, Zone::Utc, Fraction::Millis), "2024-05-01T10:30:45.120Z");
  EXPECT_EQ(FormatRFC3339(t, Zone::Utc, Fraction::TrimmedMillis), "2024-05-01T10:30:45.12Z");
  EXPECT_EQ(FormatRFC3339(t, Zone::Utc, Fraction::None), "2024-05-01T10:30:45Z");
  // A zero fraction disappears together with its point.
  EXPECT_EQ(FormatRFC3339(utc(2024, 5, 1, 10, 30, 45), Zone::Utc, Fraction::TrimmedMillis),
            "2024-05-01T10:30:45Z");
  EXPECT_EQ(FormatRFC3339(utc(2024, 5, 1, 10, 30, 45, 1500), Zone::Utc, Fraction::TrimmedNanos),
            "2024-05-01T10:30:45.0000015Z");

  std::string local = formatInFixedZone(t, Fraction::TrimmedMillis);
  EXPECT_EQ(local, "2024-05-01T12:30:45.12+02:00");
  // What we write reads back as the same instant.
  EXPECT_EQ(*ParseTimeText(local, kRFC3339), t);
}

// Every year a time text may carry (1678 to 2261) formats back to the same text, also where a
// 32-bit time_t (the hub's) ends: before 1901-12-13T20:45:52Z and after 2038-01-19T03:14:07Z.
TEST(TimeTextTest, FormatsTheWholeYearRangeOfTimeTexts) {
  // The neighbouring times in 1901 and in 2038 are one second apart, on either side of what 32
  // bits can hold. The fractions end in no zeros, because trimmed output could not match them.
  const char* kCases[] = {
      "1678-01-01T00:00:00Z",          "1901-12-13T20:45:51Z", "1901-12-13T20:45:52Z",
      "2038-01-19T03:14:07Z",          "2038-01-19T03:14:08Z", "2100-02-28T12:00:00.5Z",
      "2261-12-31T23:59:59.999999999Z",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    auto t = ParseTimeText(text, kRFC3339);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(FormatRFC3339(*t, Zone::Utc, Fraction::TrimmedNanos), text);
  }

  // Two hours after 23:00 is 01:00 the next day, and 2100 is no leap year, so February 28 turns
  // into March 1.
  EXPECT_EQ(formatInFixedZone(utc(2100, 2, 28, 23, 0, 0), Fraction::None),
            "2100-03-01T01:00:00+02:00");
}

}  // namespace
}  // namespace brix
