/*
 * Administers and queries an InfluxDB 1.x database with InfluxQL statements, and hands point
 * batches to the client. A statement can fail in two ways: the client returns an error, or it
 * returns a decoded answer that reports one, which `responseError` extracts. `InitDB` creates the
 * database named in its argument, while policies, continuous queries and lists use `dbName`, so
 * that database has to exist before the buckets are set up.
 */
#include "storage/influxdb_v1/influx_v1_storage.hpp"

#include "brixlib/log.hpp"
#include "storage/influxdb_v1/statements.hpp"
#include "storage/influxql.hpp"
#include "storage/mapping.hpp"

namespace skelmor::storage {

namespace {

// The results of an answer, for log lines.
void traceResults(const QueryResponse& response) {
  // The level is checked first so that the JSON is not built when it would not be logged.
  if (brix::log::Enabled(brix::log::Level::Trace)) brix::log::Trace("{}", response.ToJson());
}

// The client's `Query` returns an answer with error text as a success, so callers have to run this
// check before they report success themselves.
[[nodiscard]] brix::Result<void> responseError(const QueryResponse& response) {
  if (std::string_view error = response.ErrorText(); !error.empty()) return brix::Fail("{}", error);
  return {};
}

}  // namespace

brix::Result<std::unique_ptr<InfluxV1Storage>> NewInfluxV1Storage(
    std::string_view address, std::string_view username, std::string_view password,
    std::string_view dbName, std::string_view profile, std::chrono::milliseconds timeout,
    WriteCompression compression) {
  auto client = InfluxV1Client::New(HttpConnectionConfig{.address = std::string(address),
                                                         .username = std::string(username),
                                                         .password = std::string(password),
                                                         .timeout = timeout,
                                                         .compression = compression});
  if (!client) {
    brix::log::Error("Error: {}", client.error());
    return std::unexpected(client.error());
  }
  return std::make_unique<InfluxV1Storage>(std::move(*client), std::string(dbName), std::string(profile));
}

InfluxV1Storage::InfluxV1Storage(std::unique_ptr<InfluxV1Client> client, std::string db, std::string prof)
    : dbName(std::move(db)), profile(std::move(prof)), influxC(std::move(client)) {}

// `failureLog` is put in front of the client's error and serves that case alone; an empty one logs
// nothing. An error reported inside the answer is returned without this log line.
brix::Result<void> InfluxV1Storage::runOnDb(const std::string& statement, std::string_view failureLog) {
  auto response = influxC->Query(statement, dbName, "s");
  if (!response) {
    if (!failureLog.empty()) brix::log::Error("{}{}", failureLog, response.error());
    return std::unexpected(response.error());
  }
  traceResults(*response);
  return responseError(*response);
}

brix::Result<void> InfluxV1Storage::InitDB(std::string_view name) {
  brix::log::Info("<ifv1> Setting up database");
  // The request names no database, because the one in the statement may not exist yet.
  auto response = influxC->Query("CREATE DATABASE " + QuoteIdentifier(name), "", "");
  if (!response) return std::unexpected(response.error());
  if (brix::log::Enabled(brix::log::Level::Info)) brix::log::Info("<tsdb> Database {} was created with status :{}", name, response->ToJson());
  // The log line above shows the answer as received, with any error in it; the outcome is decided
  // here.
  return responseError(*response);
}

brix::Result<void> InfluxV1Storage::DropDB(std::string_view name) {
  brix::log::Info("<ifv1> Dropping database {}", name);
  auto response = influxC->Query("DROP DATABASE " + QuoteIdentifier(name), "", "");
  if (!response) return std::unexpected(response.error());
  if (brix::log::Enabled(brix::log::Level::Info)) brix::log::Info("<tsdb> Database {} was dropped with status :{}", name, response->ToJson());
  return responseError(*response);
}

brix::Result<void> InfluxV1Storage::AddRetentionPolicy(std::string_view name, std::string_view duration) {
  brix::log::Info("<ifv1> Adding retention policy {} duration {}", name, duration);
  // The duration enters the statement without quotes, unlike the names, so its form is checked
  // before anything is sent. `2w` makes the statement end in `DURATION 2w REPLICATION 1`.
  if (auto ok = CheckDuration("retention policy duration", duration); !ok) return ok;
  return runOnDb("CREATE RETENTION POLICY " + QuoteIdentifier(name) + " ON " + QuoteIdentifier(dbName) +
                 " DURATION " + std::string(duration) + " REPLICATION 1");
}

brix::Result<void> InfluxV1Storage::UpdateRetentionPolicy(std::string_view name, std::string_view duration) {
  brix::log::Info("<ifv1> Altering retention policy");
  if (auto ok = CheckDuration("retention policy duration", duration); !ok) return ok;
  // Only the duration is named, so the policy keeps its replication factor.
  return runOnDb("ALTER RETENTION POLICY " + QuoteIdentifier(name) + " ON " + QuoteIdentifier(dbName) +
                 " DURATION " + std::string(duration));
}

brix::Result<void> InfluxV1Storage::DeleteRetentionPolicy(std::string_view name) {
  brix::log::Info("Deleting retention policy {}", name);
  return runOnDb("DROP RETENTION POLICY " + QuoteIdentifier(name) + " ON " + QuoteIdentifier(dbName),
                 "<ifv1> DeleteRetentionPolicy Error:");
}

brix::Result<void> InfluxV1Storage::AddCQ(std::string_view name, std::string_view fromPolicy,
                                          std::string_view toPolicy, std::string_view interval) {
  brix::log::Trace("Adding retention policy CQ {} from {} to {} every {}", name, fromPolicy, toPolicy, interval);
  // When no statement can be built, the error is returned and nothing reaches the server.
  auto statement = BuildCQStatement(name, dbName, fromPolicy, toPolicy, interval);
  if (!statement) return std::unexpected(statement.error());
  brix::log::Trace("CQ query : {}", *statement);
  return runOnDb(*statement);
}

brix::Result<void> InfluxV1Storage::DeleteCQ(std::string_view name) {
  brix::log::Info("Deleting CQ  {}", name);
  return runOnDb("DROP CONTINUOUS QUERY " + QuoteIdentifier(name) + " ON " + QuoteIdentifier(dbName));
}

brix::Result<void> InfluxV1Storage::DeleteMeasurement(std::string_view name) {
  brix::log::Info("Deleting measurement {}", name);
  // `DROP MEASUREMENT` has no ON clause; the database is the `dbName` that `runOnDb` passes with
  // the request.
  return runOnDb("DROP MEASUREMENT " + QuoteIdentifier(name));
}

// Reads the first cell of each row in the first series of the first result. A row that begins with
// the text `autogen` adds `autogen`; an empty row is skipped, and a first cell that is not text is
// logged and left out. `Value` stays unset when there is no series, but is an empty list when the
// series has no usable rows.
ValueAndError<std::vector<std::string>> InfluxV1Storage::listFirstColumn(std::string_view statement) {
  auto response = influxC->Query(statement, dbName, "ms");
  if (!response) return {.Value = std::nullopt, .Err = response.error()};
  ValueAndError<std::vector<std::string>> list;
  if (!response->Results.empty() && !response->Results.front().Series.empty()) {
    list.Value.emplace();
    for (const auto& row : response->Results.front().Series.front().Values) {
      if (row.empty()) continue;
      if (const auto* text = std::get_if<std::string>(&row.front())) {
        list.Value->push_back(*text);
      } else {
        brix::log::Error("Type cast {} failed", QueryValueTypeName(row.front()));
      }
    }
  }
  // Names already collected are kept, so a caller can receive both a list and an error.
  if (auto error = responseError(*response); !error) list.Err = error.error();
  return list;
}

ValueAndError<std::vector<std::string>> InfluxV1Storage::GetDbMeasurements() {
  return listFirstColumn("SHOW MEASUREMENTS");
}

ValueAndError<std::vector<std::string>> InfluxV1Storage::GetDbRetentionPolicies() {
  return listFirstColumn("SHOW RETENTION POLICIES");
}

// Unlike `runOnDb`, this returns the answer even when the server reports an error in it: `Value`
// and `Err` are then both set. Only a failed client call leaves `Value` unset.
ValueAndError<QueryResponse> InfluxV1Storage::RunQuery(std::string_view statement) {
  auto response = influxC->Query(statement, dbName, "s");
  if (!response) return {.Value = std::nullopt, .Err = response.error()};
  traceResults(*response);
  ValueAndError<QueryResponse> answer;
  // The error has to be read before the next statement moves the response away.
  if (auto error = responseError(*response); !error) answer.Err = error.error();
  answer.Value = std::move(*response);
  return answer;
}

brix::Result<void> InfluxV1Storage::WriteDataPoints(const PointBatch& batch) { return influxC->Write(batch); }

void InfluxV1Storage::Close() { influxC->Close(); }

// Creates the policies first, because the continuous queries below read from and write into them.
// Each failing step is logged and the next one still runs, so the result is success even if the
// server refused everything; the log is the only place where such failures show.
brix::Result<void> InfluxV1Storage::InitDefaultBuckets() {
  struct Policy {
    std::string_view name, duration;
  };
  // Coarser data is kept longer: raw and day for 2 weeks, week for 12, month for 48 and year for
  // 240 weeks, which is 1680 days.
  static constexpr Policy kPolicies[] = {{kGenYear, "240w"}, {kGenMonth, "48w"}, {kGenWeek, "12w"},
                                         {kGenDay, "2w"},    {kGenRaw, "2w"},    {kGenDefault, "12w"}};
  for (const Policy& policy : kPolicies) {
    if (auto ok = AddRetentionPolicy(policy.name, policy.duration); !ok) {
      brix::log::Error("Error creating retention policy:{}", ok.error());
    }
  }
  for (std::string_view old : {"default_20w", "default_8w"}) {
    if (auto ok = DeleteRetentionPolicy(old); !ok) brix::log::Error("Error deleting retention policy:{}", ok.error());
  }
  struct ContinuousQuery {
    std::string_view name, from, into, interval;
  };
  // The queries form a chain in which each target is the next source: raw feeds day at `1m`, day
  // feeds week at `10m`, week feeds month at `1h` and month feeds year at `1d`. Renaming or
  // removing a policy in the middle cuts off all later ones.
  static constexpr ContinuousQuery kQueries[] = {{"raw_to_day", kGenRaw, kGenDay, "1m"},
                                                 {"day_to_week", kGenDay, kGenWeek, "10m"},
                                                 {"week_to_month", kGenWeek, kGenMonth, "1h"},
                                                 {"month_to_year", kGenMonth, kGenYear, "1d"}};
  for (const ContinuousQuery& cq : kQueries) {
    if (auto ok = AddCQ(cq.name, cq.from, cq.into, cq.interval); !ok) brix::log::Error("Error adding CQ:{}", ok.error());
  }
  return {};
}

// Both policies get the same 240 weeks and no continuous query is added, so nothing is condensed
// here. Failures can only be logged, as there is no return value.
void InfluxV1Storage::InitSimpleBuckets() {
  for (std::string_view name : {kGenRaw, kGenDefault}) {
    if (auto ok = AddRetentionPolicy(name, "240w"); !ok) brix::log::Error("Error creating retention policy:{}", ok.error());
  }
}

}  // namespace skelmor::storage
