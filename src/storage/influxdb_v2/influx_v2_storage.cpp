/*
 * Maps the storage interface onto an InfluxDB 2.x server through one owned client: set-up creates
 * an organisation and its buckets, and writes send point batches. Set-up has an order: the
 * organisation must exist before AddRetentionPolicy runs, since that looks its ID up by name on
 * the server. The two Init...Buckets methods call AddRetentionPolicy once per bucket, log what
 * fails and carry on. WriteDataPoints tries a whole batch first and falls back to single points,
 * using the kind of the error to decide whether that is worthwhile. Continuous queries and
 * measurement removal are accepted and logged without reaching the server.
 */
#include "storage/influxdb_v2/influx_v2_storage.hpp"

#include <charconv>
#include <limits>

#include "brixlib/log.hpp"
#include "storage/mapping.hpp"

namespace skelmor::storage {
namespace {

constexpr std::int64_t kSecondsPerWeek = 604800;

// The number of weeks of a duration such as "12w": every "w" removed, the rest a decimal integer.
brix::Result<std::int64_t> parseWeeks(std::string_view duration) {
  // Removing the letter wherever it stands means "12w" and "12" both give 12, and "1w2w" gives 12
  // as well.
  std::string digits(duration);
  std::erase(digits, 'w');
  std::string_view rest = digits;
  // std::from_chars takes a minus sign but no plus, so one leading plus is dropped here. "+-5"
  // keeps its plus and fails below; otherwise it would pass as -5.
  if (rest.size() > 1 && rest.front() == '+' && rest[1] != '-') rest.remove_prefix(1);
  std::int64_t weeks = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), weeks);
  if (ec == std::errc::result_out_of_range) {
    return brix::Fail("invalid duration {:?}: {:?} is out of range", duration, digits);
  }
  // An empty rest, as from "w", ends here through the error code. Trailing text, as in "12d", ends
  // here because parsing stops before the end.
  if (ec != std::errc() || end != rest.data() + rest.size()) {
    return brix::Fail("invalid duration {:?}: {:?} is not a whole number of weeks", duration,
                      digits);
  }
  // AddRetentionPolicy multiplies the result by kSecondsPerWeek; this bound, about 15.25 trillion
  // weeks either way, keeps that product within 64 bits.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kSecondsPerWeek;
  if (weeks > kLimit || weeks < -kLimit) {
    return brix::Fail("invalid duration {:?}: {:?} is out of range", duration, digits);
  }
  return weeks;
}

// The 2.x API knows nanoseconds to seconds; coarser batch precisions are written in seconds.
std::string_view apiPrecision(std::string_view precision) {
  if (precision == "u" || precision == "us") return "us";
  if (precision == "ms") return "ms";
  if (precision == "s" || precision == "m" || precision == "h") return "s";
  // Empty and unknown names become nanoseconds, in agreement with PrecisionDivisor, which gives
  // them a divisor of 1.
  return "ns";
}

// Whether the server answered the failed request: then it may take the points one by one. With
// no answer (or no usable address) every further request would fail the same way.
bool serverAnswered(const brix::Error& error) {
  const brix::ErrorKind kind = error.Kind();
  return kind != brix::ErrorKind::Unreachable && kind != brix::ErrorKind::InvalidInput;
}

// Of two points' errors, the kind the joined error keeps: the refusal that comes first in the
// order of WriteRefusalKind, else the earlier point's kind.
brix::ErrorKind joinedKind(brix::ErrorKind earlier, brix::ErrorKind later) {
  using enum brix::ErrorKind;
  // The list order is the priority, so the outcome does not depend on which point failed first:
  // FieldTypeConflict then Unparsable gives Unparsable, and so does the reverse. A listed kind
  // also wins over an unlisted earlier one.
  for (brix::ErrorKind refusal : {Unparsable, FieldTypeConflict, MissingTarget}) {
    if (earlier == refusal || later == refusal) return refusal;
  }
  return earlier;
}

}  // namespace

std::unique_ptr<InfluxV2Storage> NewInfluxV2Storage(std::string_view address,
                                                    std::string_view token, std::string_view dbName,
                                                    std::string_view profile,
                                                    std::chrono::milliseconds timeout,
                                                    WriteCompression compression) {
  auto client =
      std::make_unique<InfluxV2Client>(InfluxV2ClientConfig{.address = std::string(address),
                                                            .token = std::string(token),
                                                            .timeout = timeout,
                                                            .compression = compression});
  return std::make_unique<InfluxV2Storage>(std::move(client), std::string(dbName),
                                           std::string(profile));
}

InfluxV2Storage::InfluxV2Storage(std::unique_ptr<InfluxV2Client> client, std::string db,
                                 std::string prof)
    : dbName(std::move(db)), profile(std::move(prof)), influxC(std::move(client)) {}

// The organisation created is `name`, while the other operations address `dbName`; the two must be
// equal for later bucket creation and writes to find it.
brix::Result<void> InfluxV2Storage::InitDB(std::string_view name) {
  brix::log::Info("<ifv1> Setting up database");
  return influxC->CreateOrganization(name);
}

brix::Result<void> InfluxV2Storage::AddRetentionPolicy(std::string_view name,
                                                       std::string_view duration) {
  brix::log::Trace("Adding retention policy {} dur={}", name, duration);
  // The duration is parsed before the first request, so a malformed one costs no round trip and
  // leaves the server untouched.
  auto weeks = parseWeeks(duration);
  if (!weeks) return std::unexpected(weeks.error());
  auto orgID = influxC->FindOrganizationID(dbName);
  if (!orgID) return std::unexpected(orgID.error());
  // The bucket's expiry is passed in seconds: "12w" becomes 12 * 604800 = 7257600. A failure is
  // logged here and also returned, so the bucket set-up methods log it a second time with their
  // own prefix.
  if (auto created = influxC->CreateBucket(*orgID, name, *weeks * kSecondsPerWeek); !created) {
    brix::log::Error("Failed to create new bucket . Error :{}", created.error());
    return created;
  }
  return {};
}

brix::Result<void> InfluxV2Storage::WriteDataPoints(const PointBatch& batch) {
  if (batch.Points.empty()) return {};
  const std::string_view precision = apiPrecision(batch.Precision);
  auto whole = influxC->Write(dbName, batch.RetentionPolicy, precision, batch.Points);
  if (whole) return {};
  // For a batch of one, the answer already is that point's own result, and repeating the request
  // would tell nothing new.
  if (!serverAnswered(whole.error()) || batch.Points.size() == 1) return whole;

  // The server refused the batch: which of its points does it refuse? Points it did store are
  // written again unchanged, which stores nothing new.
  std::string joined;
  brix::ErrorKind kind = brix::ErrorKind::Other;
  for (const Point& point : batch.Points) {
    // The span views the point in place, so the retry copies no points.
    auto one = influxC->Write(dbName, batch.RetentionPolicy, precision, std::span(&point, 1));
    if (one) continue;
    // An empty `joined` marks the first failure, whose kind is taken as it is; the initial Other
    // is a placeholder and must not take part in joinedKind.
    kind = joined.empty() ? one.error().Kind() : joinedKind(kind, one.error().Kind());
    if (!joined.empty()) joined += '\n';
    joined += one.error().Text();
    // A server that stopped answering would make every further point wait for its timeout.
    if (!serverAnswered(one.error())) break;
  }
  // Each point was accepted on its own, so the earlier refusal of the batch is dropped and the
  // write counts as a success.
  if (joined.empty()) return {};
  // If A is stored, B fails with FieldTypeConflict and C with MissingTarget, the text is B's and
  // C's errors on two lines and the kind is FieldTypeConflict. When the server falls silent
  // midway, its error is the last line, but the kind remains that of the earlier failures.
  return brix::Fail(brix::Error(std::move(joined), kind));
}

brix::Result<void> InfluxV2Storage::AddCQ(std::string_view name, std::string_view fromPolicy,
                                          std::string_view toPolicy, std::string_view interval) {
  brix::log::Trace("Adding retention policy CQ {} from {} to {} every {}", name, fromPolicy,
                   toPolicy, interval);
  return {};
}

brix::Result<void> InfluxV2Storage::DeleteCQ(std::string_view name) {
  brix::log::Info("Deleting CQ  {}", name);
  return {};
}

brix::Result<void> InfluxV2Storage::DeleteMeasurement(std::string_view name) {
  brix::log::Info("Deleting measurement {}", name);
  return {};
}

ValueAndError<std::vector<std::string>> InfluxV2Storage::GetDbMeasurements() {
  return {.Value = std::vector<std::string>{}, .Err = std::nullopt};
}

ValueAndError<std::vector<std::string>> InfluxV2Storage::GetDbRetentionPolicies() {
  return {.Value = std::vector<std::string>{}, .Err = std::nullopt};
}

void InfluxV2Storage::Close() { influxC->Close(); }

brix::Result<void> InfluxV2Storage::InitDefaultBuckets() {
  struct Bucket {
    std::string_view name, duration, failure;
  };
  // The lifetimes must cover the spans that ResolveRetentionByElapsedTimeDuration sends to each
  // tier: "gen_month" serves up to 48 weeks and keeps 48, "gen_week" serves up to 4 and keeps 12,
  // "gen_day" serves up to 1 and keeps 2. Shortening one below its span would make queries miss
  // data.
  static constexpr Bucket kBuckets[] = {{kGenYear, "240w", "Add retention policy gen_year err: "},
                                        {kGenMonth, "48w", "Add retention policy gen_month err: "},
                                        {kGenWeek, "12w", "Add retention policy gen_week err: "},
                                        {kGenDay, "2w", "Add retention policy gen_day err: "},
                                        {kGenRaw, "2w", "Add retention policy gen_raw err: "},
                                        {kGenDefault, "12w", "Add retention policy err: "}};
  for (const Bucket& bucket : kBuckets) {
    // A failed bucket does not stop the loop, so one that cannot be created leaves the others
    // unaffected.
    if (auto ok = AddRetentionPolicy(bucket.name, bucket.duration); !ok) {
      brix::log::Error("{}{}", bucket.failure, ok.error());
    }
  }
  // Nothing down-samples on this back end; the steps stay for the log lines they write.
  struct ContinuousQuery {
    std::string_view name, from, into, interval, failure;
  };
  // Each entry reads from the tier the previous one fills. The intervals match those
  // GetRetentionTimeGroupDuration reports for the target tiers, so change both together.
  static constexpr ContinuousQuery kQueries[] = {
      {"raw_to_day", kGenRaw, kGenDay, "1m", "Error add CQ raw to day err: "},
      {"day_to_week", kGenDay, kGenWeek, "10m", "Err add day to week err: "},
      {"week_to_month", kGenWeek, kGenMonth, "1h", "Err add week_to_month err: "},
      {"month_to_year", kGenMonth, kGenYear, "1d", "Err add month_to_year err: "}};
  for (const ContinuousQuery& cq : kQueries) {
    if (auto ok = AddCQ(cq.name, cq.from, cq.into, cq.interval); !ok) {
      brix::log::Error("{}{}", cq.failure, ok.error());
    }
  }
  return {};
}

// Outside the "optimized" profile, ResolveWriteRetentionPolicyName yields just these two names, so
// the flat layout needs no further bucket. The second is attempted even when the first fails.
void InfluxV2Storage::InitSimpleBuckets() {
  if (auto ok = AddRetentionPolicy(kGenRaw, "240w"); !ok) {
    brix::log::Error("Add retention policy gen_raw err: {}", ok.error());
  }
  if (auto ok = AddRetentionPolicy(kGenDefault, "240w"); !ok) {
    brix::log::Error("Add retention policy gen_default err: {}", ok.error());
  }
}

}  // namespace skelmor::storage
