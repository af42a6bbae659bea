// Retention naming: into which retention policy a point is written and from which one a query
// reads. Pure functions without state or logging; only ResolveRetentionName reads the clock.
//
// Under the profile "optimized" the database keeps a tiered layout: "gen_raw" holds the
// high-frequency points as written, and continuous queries average them into "gen_day" (1
// minute), "gen_week" (10 minutes), "gen_month" (1 hour) and "gen_year" (1 day), each level
// prefixing "mean_" to the field names. Every other profile keeps the flat layout of "gen_raw"
// and "gen_default".
#pragma once

#include <chrono>
#include <string_view>

#include "brixlib/error.hpp"
#include "brixlib/time_text.hpp"

namespace skelmor::storage {

inline constexpr std::string_view kGenRaw = "gen_raw";
inline constexpr std::string_view kGenDay = "gen_day";
inline constexpr std::string_view kGenWeek = "gen_week";
inline constexpr std::string_view kGenMonth = "gen_month";
inline constexpr std::string_view kGenYear = "gen_year";
inline constexpr std::string_view kGenDefault = "gen_default";
inline constexpr std::string_view kProfileOptimized = "optimized";
inline constexpr std::string_view kEnergySampled = "electricity_meter_energy_sampled";

using Duration = std::chrono::nanoseconds;

// An RFC 3339 date-time with seconds and a zone (Z or a numeric offset), fraction optional.
[[nodiscard]] brix::Result<brix::TimePoint> ParseTime(std::string_view text);

// A relative time such as 24h, 2d, 90m or 2w. The first of the unit letters h, d, m, w found
// anywhere in the text decides the unit; every occurrence of it is removed and the rest must be
// a signed decimal integer. Anything else (30s, 1h30m, an empty text) is zero.
Duration ResolveDurationFromRelativeTime(std::string_view text);

// The tier that holds a span of that length: longer than 48 weeks "gen_year", than 4 weeks
// "gen_month", than 1 week "gen_week", than 1 day "gen_day", else "gen_raw"; always "gen_raw"
// outside "optimized".
std::string_view ResolveRetentionByElapsedTimeDuration(Duration span, std::string_view profile);

// ResolveRetentionByElapsedTimeDuration of the time elapsed since `from` (`to` is not
// consulted); fails when `from` is not RFC 3339.
[[nodiscard]] brix::Result<std::string_view> ResolveRetentionName(std::string_view from,
                                                                  std::string_view to,
                                                                  std::string_view profile);

// The coarsest tier whose interval fits a group-by interval: 1 day or more "gen_year", 1 hour
// "gen_month", 10 minutes "gen_week", 1 minute "gen_day", else "gen_raw"; always "gen_raw"
// outside "optimized".
std::string_view ResolveRetentionByTimeGroup(std::string_view groupBy, std::string_view profile);

// The aggregation interval of a tier under "optimized"; zero for every other name or profile.
Duration GetRetentionTimeGroupDuration(std::string_view policy, std::string_view profile);

// The field's name in a tier: "mean_" once per level of averaging.
std::string ResolveFieldFullName(std::string_view field, std::string_view policy);

// Exactly one of the electricity meter measurements, or any name holding "sensor_", except the
// presence and contact sensors.
bool IsHighFrequencyData(std::string_view measurement);

// "gen_year" for the sampled energy under "optimized", "gen_raw" for high-frequency data,
// "gen_default" for everything else.
std::string_view ResolveWriteRetentionPolicyName(std::string_view measurement,
                                                 std::string_view profile);

}  // namespace skelmor::storage
