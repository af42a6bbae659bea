/*
 * Chooses retention policies for writes and reads and derives the field names and intervals that
 * go with them. Writes are routed by measurement name, reads by the age of their start or by their
 * group-by interval. Outside the "optimized" profile the read side settles on "gen_raw" and the
 * aggregation interval is zero. The thresholds, intervals and name prefixes describe one set of
 * tiers, so a change to one function usually requires the same change in the others.
 */
#include "storage/mapping.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace skelmor::storage {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::hours kDay = 24h;
constexpr std::chrono::hours kWeek = 7 * kDay;

bool optimized(std::string_view profile) { return profile == kProfileOptimized; }

}  // namespace

brix::Result<brix::TimePoint> ParseTime(std::string_view text) {
  return brix::ParseTimeText(text, brix::kRFC3339);
}

// Only the first unit found is tried, without falling back to the next: "1h30m" matches h, leaves
// "130m" and gives zero. "2d" leaves "2" and gives 48 hours.
Duration ResolveDurationFromRelativeTime(std::string_view text) {
  struct Unit {
    char letter;
    Duration length;
  };
  static constexpr std::array<Unit, 4> kUnits{{{'h', 1h}, {'d', kDay}, {'m', 1min}, {'w', kWeek}}};
  for (const Unit& unit : kUnits) {
    if (text.find(unit.letter) == std::string_view::npos) continue;
    std::string rest;
    for (char c : text) {
      if (c != unit.letter) rest += c;
    }
    std::string_view digits = rest;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    std::int64_t count = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // A second minus sign is refused here because std::from_chars would accept it. A number too
    // large for 64 bits passes, since its digits were all consumed, and saturates below.
    if (digits.empty() || digits.front() == '-' || end != digits.data() + digits.size()) return Duration::zero();
    // Spans beyond what the clock can count saturate instead of wrapping around.
    const std::int64_t limit = Duration::max().count() / unit.length.count();
    if (ec == std::errc::result_out_of_range || count > limit) count = limit;
    else if (ec != std::errc()) return Duration::zero();
    return (negative ? -count : count) * unit.length;
  }
  return Duration::zero();
}

std::string_view ResolveRetentionByElapsedTimeDuration(Duration span, std::string_view profile) {
  if (!optimized(profile)) return kGenRaw;
  // The bounds are exclusive and tested from the longest down: exactly one day stays in "gen_raw",
  // 30 hours give "gen_day" and 5 weeks give "gen_month".
  if (span > 48 * kWeek) return kGenYear;
  if (span > 4 * kWeek) return kGenMonth;
  if (span > kWeek) return kGenWeek;
  if (span > kDay) return kGenDay;
  return kGenRaw;
}

brix::Result<std::string_view> ResolveRetentionName(std::string_view from, std::string_view /*to*/,
                                                    std::string_view profile) {
  auto fromTime = ParseTime(from);
  if (!fromTime) return std::unexpected(fromTime.error());
  // A start in the future gives a negative span and therefore "gen_raw". The start is parsed
  // before the profile matters, so malformed text fails under any profile.
  return ResolveRetentionByElapsedTimeDuration(std::chrono::system_clock::now() - *fromTime, profile);
}

std::string_view ResolveRetentionByTimeGroup(std::string_view groupBy, std::string_view profile) {
  if (!optimized(profile)) return kGenRaw;
  Duration interval = ResolveDurationFromRelativeTime(groupBy);
  // These bounds are inclusive, unlike those for elapsed time: "90m" reaches the one-hour bound
  // and gives "gen_month". Text that resolves to zero, such as "30s", falls through to "gen_raw".
  if (interval >= kDay) return kGenYear;
  if (interval >= 1h) return kGenMonth;
  if (interval >= 10min) return kGenWeek;
  if (interval >= 1min) return kGenDay;
  return kGenRaw;
}

Duration GetRetentionTimeGroupDuration(std::string_view policy, std::string_view profile) {
  if (!optimized(profile)) return Duration::zero();
  if (policy == kGenDay) return 1min;
  if (policy == kGenWeek) return 10min;
  if (policy == kGenMonth) return 1h;
  if (policy == kGenYear) return kDay;
  return Duration::zero();
}

std::string ResolveFieldFullName(std::string_view field, std::string_view policy) {
  // The count is the tier's distance from "gen_raw": `value` in "gen_week" becomes
  // "mean_mean_value". Other policies, "gen_default" included, leave the name unchanged.
  int levels = policy == kGenDay ? 1 : policy == kGenWeek ? 2 : policy == kGenMonth ? 3 : policy == kGenYear ? 4 : 0;
  std::string name;
  for (int i = 0; i < levels; ++i) name += "mean_";
  name += field;
  return name;
}

bool IsHighFrequencyData(std::string_view measurement) {
  // This has to come before the final test, because these names contain "sensor_" too and would
  // otherwise count as high-frequency.
  if (measurement.find("sensor_presence") != std::string_view::npos ||
      measurement.find("sensor_contact") != std::string_view::npos) {
    return false;
  }
  static constexpr std::array<std::string_view, 5> kMeterMeasurements{
      "electricity_meter_power", "electricity_meter_energy", "electricity_meter_ext",
      kEnergySampled, "electricity_meter_current"};
  for (std::string_view name : kMeterMeasurements) {
    if (measurement == name) return true;
  }
  return measurement.find("sensor_") != std::string_view::npos;
}

std::string_view ResolveWriteRetentionPolicyName(std::string_view measurement, std::string_view profile) {
  // Tested first because IsHighFrequencyData also lists this measurement; in the other order it
  // would go to "gen_raw" even under "optimized".
  if (measurement == kEnergySampled && optimized(profile)) return kGenYear;
  if (IsHighFrequencyData(measurement)) return kGenRaw;
  return kGenDefault;
}

}  // namespace skelmor::storage
