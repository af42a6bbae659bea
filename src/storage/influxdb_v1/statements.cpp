/*
 * Turns query requests into InfluxQL text and tidies the energy answers. Both SELECT builders
 * settle defaults, check the arguments, then grow one WHERE text that starts with the time
 * condition and gains filter conditions behind it. The data-point builder also picks a retention
 * policy, which in turn decides the field name, so that choice comes before the selector. A failed
 * check returns at once and the partly built text is dropped. No state is kept between calls.
 */
#include "storage/influxdb_v1/statements.hpp"

#include <algorithm>

#include "brixlib/log.hpp"
#include "storage/influxql.hpp"
#include "storage/mapping.hpp"
#include "utils/utils.hpp"

namespace skelmor::storage {
namespace {

// Both parts are written as they are, so the caller checks the key and quotes the literal
// beforehand. The leading AND needs a condition already in `out`; the time condition provides it.
// Key dev_id with literal '12' adds " AND dev_id = '12'".
void appendCondition(std::string& out, std::string_view key, std::string_view literal) {
  out.append(" AND ").append(key).append(" = ").append(literal);
}

[[nodiscard]] brix::Result<void> appendTagConditions(std::string& out,
                                                     const std::map<std::string, std::string>& tags) {
  // The map iterates in key order, so equal filters give equal statement text. When a key fails,
  // conditions added earlier stay in `out`, which the builders then discard.
  for (const auto& [key, value] : tags) {
    if (auto ok = CheckPlainName("tag key", key); !ok) return ok;
    appendCondition(out, key, QuoteString(value));
  }
  return {};
}

// `failure` is the whole error text; the rejected id is not part of it.
[[nodiscard]] brix::Result<void> appendIdConditions(std::string& out, std::string_view key,
                                                    const std::vector<std::string>& ids,
                                                    std::string_view failure) {
  for (const std::string& id : ids) {
    if (!IsDecimalInteger(id)) return brix::Fail("{}", failure);
    // Tag values are strings in InfluxQL, so even a numeric id needs quotes to match.
    appendCondition(out, key, QuoteString(id));
  }
  return {};
}

// The range from `from` to `to` (both ends included) when both are given, else the span of
// `relativeTime` up to now.
[[nodiscard]] brix::Result<std::string> timeCondition(std::string_view from, std::string_view to,
                                                      std::string_view relativeTime) {
  // A single bound is ignored: with only `from` set and a relative time of 1h, the result is "time
  // > now() - 1h".
  if (!from.empty() && !to.empty()) return "time >= " + QuoteString(from) + " AND time <= " + QuoteString(to);
  if (auto ok = CheckDuration("relative time", relativeTime); !ok) return std::unexpected(ok.error());
  return "time > now() - " + std::string(relativeTime);
}

// Appends a condition per tag and device of `filters`, then, when `allFilters`, per location and
// device type.
[[nodiscard]] brix::Result<void> appendFilterConditions(std::string& where, const DataPointsFilter& filters,
                                                        bool allFilters) {
  if (auto ok = appendTagConditions(where, filters.Tags); !ok) return ok;
  if (auto ok = appendIdConditions(where, "dev_id", filters.Devices, "invalid device format"); !ok) return ok;
  // The energy query stops here, so locations and device types in its filter have no effect.
  if (!allFilters) return {};
  if (auto ok = appendIdConditions(where, "location_id", filters.Locations, "invalid location format"); !ok) {
    return ok;
  }
  // Device types are free text with no format to check; quoting alone turns them into literals.
  for (const std::string& devType : filters.DevTypes) appendCondition(where, "dev_type", QuoteString(devType));
  return {};
}

// Step 3 of the data-point query: the tier that answers the request most cheaply.
[[nodiscard]] brix::Result<std::string_view> choosePolicy(const DataPointsQuery& q, std::string_view groupBy,
                                                          std::string_view function,
                                                          std::string_view profile) {
  // Measurements that are not high frequency are read from the default policy, whatever time range
  // or grouping is asked for.
  if (!IsHighFrequencyData(q.measurementName)) return kGenDefault;
  // A complete range takes precedence over the relative time, and the grouping then plays no part
  // in the choice.
  if (!q.fromTime.empty() && !q.toTime.empty()) {
    auto policy = ResolveRetentionName(q.fromTime, q.toTime, profile);
    if (!policy) return std::unexpected(brix::Error::Wrap(policy.error(), "cant resolve retention name"));
    return *policy;
  }
  std::string_view policy =
      ResolveRetentionByElapsedTimeDuration(ResolveDurationFromRelativeTime(q.relativeTime), profile);
  // A mean over intervals at least as long as a tier's own interval can come from a coarser tier.
  if (ResolveDurationFromRelativeTime(groupBy) >= GetRetentionTimeGroupDuration(policy, profile) &&
      function == "mean") {
    policy = ResolveRetentionByTimeGroup(groupBy, profile);
  }
  return policy;
}

}  // namespace

brix::Result<std::string> BuildDataPointsStatement(const DataPointsQuery& q,
                                                   std::string_view profile) {
  // "auto" and an empty interval both mean no time grouping. This is settled first because the
  // default function below depends on it.
  std::string_view groupBy = q.groupByTime == "auto" ? std::string_view() : q.groupByTime;
  std::string_view field = q.fieldName.empty() ? std::string_view("value") : q.fieldName;
  std::string_view function = q.dataFunction;
  // Any grouping without a function gets mean; with no grouping the function stays empty and raw
  // points are selected.
  if (function.empty() && (!q.groupByTag.empty() || !groupBy.empty())) function = "mean";
  std::string_view fill = q.fillType.empty() ? std::string_view("null") : q.fillType;

  // An empty argument leaves its part out of the statement, so only set ones are checked. These
  // names are later written without quotes, which is why they must be plain.
  if (!function.empty()) {
    if (auto ok = CheckPlainName("data function", function); !ok) return std::unexpected(ok.error());
  }
  if (!q.transformFunction.empty()) {
    if (auto ok = CheckPlainName("transform function", q.transformFunction); !ok) return std::unexpected(ok.error());
  }
  if (!q.groupByTag.empty()) {
    if (auto ok = CheckPlainName("group by tag", q.groupByTag); !ok) return std::unexpected(ok.error());
  }
  if (!groupBy.empty()) {
    if (auto ok = CheckDuration("group by time", groupBy); !ok) return std::unexpected(ok.error());
  }
  if (!IsFillOption(fill)) {
    return brix::Fail("fill type {:?} is not null, none, previous, linear or a number", fill);
  }

  auto policy = choosePolicy(q, groupBy, function, profile);
  if (!policy) return std::unexpected(policy.error());
  // The tier must be known by now, since the stored field name depends on it: mean(*) in a
  // continuous query stores "value" as "mean_value".
  std::string quotedField = QuoteIdentifier(ResolveFieldFullName(field, *policy));

  auto where = timeCondition(q.fromTime, q.toTime, q.relativeTime);
  if (!where) return std::unexpected(where.error());
  if (auto ok = appendFilterConditions(*where, q.filters, true); !ok)
    return std::unexpected(ok.error());

  std::string selector = quotedField;
  // Grouping by a tag without an interval reads the raw field, even if a function was given. With
  // an interval of 5m and no function, the selector is mean over the field.
  if (!(!q.groupByTag.empty() && groupBy.empty()) && !function.empty()) {
    selector = std::string(function) + "(" + quotedField + ")";
  }
  // The transform goes outermost, so it works on the aggregated values: derivative with mean gives
  // derivative(mean(...)).
  if (!q.transformFunction.empty()) selector = std::string(q.transformFunction) + "(" + selector + ")";

  std::string grouping;
  if (!groupBy.empty() && !q.groupByTag.empty()) {
    grouping = " GROUP BY time(" + std::string(groupBy) + ")," + std::string(q.groupByTag);
  } else if (!groupBy.empty()) {
    grouping = " GROUP BY time(" + std::string(groupBy) + ")";
  } else if (!q.groupByTag.empty()) {
    grouping = " GROUP BY " + std::string(q.groupByTag);
  }

  // The alias gives the result column one name, whichever field, function or tier was used.
  return "SELECT " + selector + " AS \"value\" FROM " + QuoteIdentifier(*policy) + "." +
         QuoteIdentifier(q.measurementName) + " WHERE " + *where + grouping + " FILL(" + std::string(fill) + ")";
}

brix::Result<std::string> BuildEnergyStatement(const EnergyQuery& q, std::string_view dbName,
                                               std::string_view profile) {
  std::string_view groupBy = q.groupByTime;
  // Any other interval, including an empty one, is replaced by 1h instead of failing, so the text
  // written below is one of two fixed values.
  if (groupBy != "1d" && groupBy != "1h") {
    brix::log::Trace("Missing group by time def=1h");
    groupBy = "1h";
  }

  std::string from, to;
  // If either bound is missing, both `from` and `to` stay empty, which makes timeCondition use the
  // relative time.
  if (!q.fromTime.empty() && !q.toTime.empty()) {
    auto fromTime = utils::NormalizeTimestamp(q.fromTime);
    if (!fromTime) return brix::Fail("invalid from_time format");
    auto toTime = utils::NormalizeTimestamp(q.toTime);
    if (!toTime) return brix::Fail("invalid to_time format");
    from = std::move(fromTime->text);
    to = std::move(toTime->text);
  } else if (q.relativeTime.empty()) {
    return brix::Fail("missing both time range and relative time for energy");
  }
  auto where = timeCondition(from, to, q.relativeTime);
  if (!where) return std::unexpected(where.error());
  if (auto ok = appendFilterConditions(*where, q.filters, false); !ok)
    return std::unexpected(ok.error());
  // When grouping by device type, placeholder types would form groups of their own. The comparison
  // with '' also leaves out series that lack the tag.
  if (q.groupByTag == "dev_type") *where += " AND dev_type != 'none' AND dev_type != '.' AND dev_type != ''";
  // Unlike in the data-point query, the tag is not optional: it is written after the comma in
  // GROUP BY, so it is checked unconditionally.
  if (auto ok = CheckPlainName("group by tag", q.groupByTag); !ok) return std::unexpected(ok.error());

  // The policy is the one the sampled energy is written to under this profile, in this database.
  return "SELECT sum(\"value\") AS \"value\"\n\t FROM " + QuoteIdentifier(dbName) + "." +
         QuoteIdentifier(ResolveWriteRetentionPolicyName(kEnergySampled, profile)) + "." +
         QuoteIdentifier(kEnergySampled) + "\n\t WHERE " + *where + "\n\t GROUP BY time(" +
         std::string(groupBy) + ")," + std::string(q.groupByTag);
}

brix::Result<std::string> BuildCQStatement(std::string_view name, std::string_view dbName,
                                           std::string_view fromPolicy, std::string_view toPolicy,
                                           std::string_view interval) {
  if (auto ok = CheckDuration("CQ interval", interval); !ok) return std::unexpected(ok.error());
  std::string db = QuoteIdentifier(dbName);
  // The :MEASUREMENT back-reference writes each source measurement under its own name, and the
  // regular expression selects them all. Without the trailing * in GROUP BY, the mean would merge
  // series that differ only in their tags.
  return "CREATE CONTINUOUS QUERY " + QuoteIdentifier(name) + " ON " + db + "\nBEGIN\n SELECT mean(*) INTO " + db +
         "." + QuoteIdentifier(toPolicy) + ".:MEASUREMENT FROM " + db + "." + QuoteIdentifier(fromPolicy) +
         "./.*/ GROUP BY time(" + std::string(interval) + "),* \nEND";
}

void RemoveNullEnergyRows(QueryResponse& response) {
  for (QueryResult& result : response.Results) {
    for (QuerySeries& series : result.Series) {
      auto column = std::find(series.Columns.begin(), series.Columns.end(), "value");
      // The position is looked up per series; one without the column is left untouched.
      if (column == series.Columns.end()) continue;
      const auto index = static_cast<std::size_t>(column - series.Columns.begin());
      std::erase_if(series.Values, [index](const std::vector<QueryValue>& row) {
        // A row too short to hold the column is kept, and the test guards the access below. With
        // columns time and value the index is 1, so a row of one cell stays, while a time followed
        // by null goes.
        if (index >= row.size()) return false;
        const QueryValue& cell = row[index];
        const std::string* text = std::get_if<std::string>(&cell);
        return std::holds_alternative<std::nullptr_t>(cell) || (text && *text == "null");
      });
    }
  }
}

}  // namespace skelmor::storage
