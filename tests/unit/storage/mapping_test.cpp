/*
 * Fixes the rules that map a query's time span or group width, or a measurement's name, to a
 * retention policy and to the field name stored there. The policies form a ladder, gen_raw,
 * gen_day, gen_week, gen_month, gen_year, which is climbed under the profile optimized; the other
 * profiles tried here stay on gen_raw. Measurements that are not high-frequency are written to
 * gen_default under either.
 */
#include "storage/mapping.hpp"

#include <gtest/gtest.h>

#include "brixlib/time_text.hpp"

namespace skelmor::storage {
namespace {

using namespace std::chrono_literals;
constexpr auto kDay = std::chrono::hours(24);

// One number with one unit of m, h, d or w is accepted; 30s, a mix such as 1h30m and an unknown
// unit give 0 and no error. A number too large gives the most whole weeks that fit in Duration,
// which is 15250 in 64-bit nanoseconds.
TEST(RetentionNamingTest, ResolveDurationFromRelativeTime) {
  const struct {
    std::string_view text;
    Duration want;
  } kCases[] = {
      {"24h", 24h},         {"2d", 48h},      {"90m", 90min},  {"2w", 14 * kDay},
      {"1h30m", 0min},      {"30s", 0min},    {"", 0min},      {"abc", 0min},
      {"-3h", -3h},         {"+3h", 3h},      {"h3h", 3h},     {"3x", 0min},
      {"+-3h", 0min},       {"99999999999999999999w", Duration::max() / (7 * kDay) * (7 * kDay)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ResolveDurationFromRelativeTime(c.text), c.want);
  }
}

// The upper limit belongs to the finer tier: 7 days still give gen_day, 8 days gen_week. The
// profile is compared with its case, so Optimized gives gen_raw.
TEST(RetentionNamingTest, ResolveRetentionByElapsedTimeDuration) {
  const struct {
    Duration span;
    std::string_view profile;
    std::string_view want;
  } kCases[] = {
      {24h, "optimized", "gen_raw"},          {25h, "optimized", "gen_day"},
      {7 * kDay, "optimized", "gen_day"},     {8 * kDay, "optimized", "gen_week"},
      {28 * kDay, "optimized", "gen_week"},   {29 * kDay, "optimized", "gen_month"},
      {336 * kDay, "optimized", "gen_month"}, {343 * kDay, "optimized", "gen_year"},
      {343 * kDay, "raw", "gen_raw"},         {343 * kDay, "", "gen_raw"},
      {343 * kDay, "Optimized", "gen_raw"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.span.count() << "ns " << c.profile);
    EXPECT_EQ(ResolveRetentionByElapsedTimeDuration(c.span, c.profile), c.want);
  }
}

// Here the limit belongs to the coarser tier, the reverse of the span rule: a 24h span gives
// gen_raw but a 24h group gives gen_year. The width counts and not its spelling, so 60m equals 1h.
TEST(RetentionNamingTest, ResolveRetentionByTimeGroup) {
  const struct {
    std::string_view groupBy;
    std::string_view profile;
    std::string_view want;
  } kCases[] = {
      {"1m", "optimized", "gen_day"},    {"9m", "optimized", "gen_day"},   {"10m", "optimized", "gen_week"},
      {"59m", "optimized", "gen_week"},  {"60m", "optimized", "gen_month"}, {"1h", "optimized", "gen_month"},
      {"23h", "optimized", "gen_month"}, {"24h", "optimized", "gen_year"},  {"1d", "optimized", "gen_year"},
      {"30s", "optimized", "gen_raw"},   {"", "optimized", "gen_raw"},      {"1d", "raw", "gen_raw"},
      {"1d", "", "gen_raw"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.groupBy << " " << c.profile);
    EXPECT_EQ(ResolveRetentionByTimeGroup(c.groupBy, c.profile), c.want);
  }
}

// Each step up the ladder puts one more mean_ before the field, as mean(*) in a continuous query
// does with the names it writes. The field name depends on the policy alone, while the group width
// is 0 unless the profile is optimized. Policies outside the ladder give 0 and the plain name.
TEST(RetentionNamingTest, GetRetentionTimeGroupDurationAndFieldName) {
  const struct {
    std::string_view policy;
    Duration optimized;
    std::string_view field;
  } kCases[] = {
      {"gen_raw", 0min, "value"},
      {"gen_day", 1min, "mean_value"},
      {"gen_week", 10min, "mean_mean_value"},
      {"gen_month", 1h, "mean_mean_mean_value"},
      {"gen_year", kDay, "mean_mean_mean_mean_value"},
      {"gen_default", 0min, "value"},
      {"autogen", 0min, "value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(GetRetentionTimeGroupDuration(c.policy, "optimized"), c.optimized);
    EXPECT_EQ(GetRetentionTimeGroupDuration(c.policy, "raw"), 0min);
    EXPECT_EQ(GetRetentionTimeGroupDuration(c.policy, ""), 0min);
    EXPECT_EQ(ResolveFieldFullName("value", c.policy), c.field);
  }
}

// A shared beginning is not enough: electricity_meter_energy is high-frequency and
// electricity_meter_energy_total is not. Nor must a sensor name begin with sensor_, as x_sensor_y
// shows. Under optimized, sampled energy skips the lower tiers and is written straight to
// gen_year.
TEST(RetentionNamingTest, HighFrequencyDataAndWritePolicy) {
  const struct {
    std::string_view measurement;
    bool highFrequency;
    std::string_view optimizedPolicy;
    std::string_view simplePolicy;
  } kCases[] = {
      {"electricity_meter_energy_sampled", true, "gen_year", "gen_raw"},
      {"electricity_meter_power", true, "gen_raw", "gen_raw"},
      {"electricity_meter_energy", true, "gen_raw", "gen_raw"},
      {"electricity_meter_ext", true, "gen_raw", "gen_raw"},
      {"electricity_meter_current", true, "gen_raw", "gen_raw"},
      {"electricity_meter_energy_total", false, "gen_default", "gen_default"},
      {"sensor_temp.evt.sensor.report", true, "gen_raw", "gen_raw"},
      {"sensor_lumin", true, "gen_raw", "gen_raw"},
      {"x_sensor_y", true, "gen_raw", "gen_raw"},
      {"sensor_presence.evt.presence.report", false, "gen_default", "gen_default"},
      {"sensor_contact", false, "gen_default", "gen_default"},
      {"thermostat_setpoint", false, "gen_default", "gen_default"},
      {"", false, "gen_default", "gen_default"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.measurement);
    EXPECT_EQ(IsHighFrequencyData(c.measurement), c.highFrequency);
    EXPECT_EQ(ResolveWriteRetentionPolicyName(c.measurement, "optimized"), c.optimizedPolicy);
    EXPECT_EQ(ResolveWriteRetentionPolicyName(c.measurement, "raw"), c.simplePolicy);
  }
}

// The ages lie well inside their tiers, so the time that passes between building a row and
// resolving it cannot move it over a limit. The gen_year row also covers a local offset and
// milliseconds.
TEST(RetentionNamingTest, ResolveRetentionNameUsesTheFromTimeOnly) {
  auto ago = [](Duration d) {
    return brix::FormatRFC3339(std::chrono::system_clock::now() - d, brix::Zone::Utc, brix::Fraction::None);
  };
  const struct {
    std::string from;
    std::string_view want;
  } kCases[] = {
      {ago(3 * kDay), "gen_day"},
      {ago(10 * kDay), "gen_week"},
      {ago(1h), "gen_raw"},
      {brix::FormatRFC3339(std::chrono::system_clock::now() - 400 * kDay, brix::Zone::Local,
                           brix::Fraction::Millis),
       "gen_year"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.from);
    auto policy = ResolveRetentionName(c.from, "not even a time", "optimized");
    ASSERT_TRUE(policy.has_value()) << policy.error().Text();
    EXPECT_EQ(*policy, c.want);
  }
  // RFC 3339 needs a date, a time and an offset; each of these lacks at least one.
  for (std::string_view bad : {"2024-05-01", "yesterday", "2024-05-01T10:00:00"}) {
    SCOPED_TRACE(bad);
    auto policy = ResolveRetentionName(bad, "", "optimized");
    ASSERT_FALSE(policy.has_value());
    EXPECT_TRUE(policy.error().Text().starts_with("parsing time \"" + std::string(bad) + "\""))
        << policy.error().Text();
  }
}

}  // namespace
}  // namespace skelmor::storage
