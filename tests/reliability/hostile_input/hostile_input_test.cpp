// Generated hostile texts through the line-protocol writer and every InfluxQL statement builder
// against a real influxd. Each text is
//  - the measurement name, a tag value, the device type tag and a text field of one point, all
//    points of a chunk written in one batch; the point builder refuses what the line protocol
//    cannot carry unchanged (its reasons are counted and printed);
//  - the measurement, tag value, device type and time range of a data-point query and the tag
//    value of an energy query, sent many statements to a request: the server must answer with one
//    result per statement, numbered in order, so that no text ended a statement or began a comment,
//    and the data-point query must find exactly its own point with its text byte for byte;
//  - in turn a database, retention policy, continuous query or measurement name given to the
//    storage's administration calls; afterwards the server must list exactly the objects those
//    names stand for and nothing else.
// A measurement name that is not UTF-8 is refused by the point builder (the server would refuse
// the whole write). Tag values that are not UTF-8 are stored as they are, but the server shows
// each such byte as U+FFFD and reads them in a statement as U+FFFD too, so a query for one finds
// nothing. In statements, such names reach the server as U+FFFD: they name the object the server
// lists. The server refuses database and retention policy names that hold control characters,
// "/" or "\". A carriage return or a NUL byte cannot be written in a statement at all (InfluxQL
// has no escape for them; the server reads a carriage return as a line feed, which ends a quoted
// text, and a NUL as the end of the statement): a statement naming such a text is still one
// statement, and the server refuses it with a parse error.
//
// SKELMOR_HOSTILE_COUNT sets the number of texts (default 3000; scripts/reliability: 100000).
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brixlib/log.hpp"
#include "storage/influxdb_v1/influx_v1_storage.hpp"
#include "storage/influxdb_v1/statements.hpp"
#include "storage/point.hpp"
#include "reliability/hostile_input/hostile_texts.hpp"
#include "support/influxdb_server.hpp"

namespace skelmor::storage {
namespace {

using namespace std::chrono_literals;
namespace st = skelmor::testing;

[[maybe_unused]] auto* const kInfluxdb =
    ::testing::AddGlobalTestEnvironment(new st::InfluxdbEnvironment);

constexpr std::size_t kChunk = 250;
constexpr std::size_t kStatementsPerRequest = 50;

std::size_t hostileCount() {
  const char* text = std::getenv("SKELMOR_HOSTILE_COUNT");
  return text ? std::strtoull(text, nullptr, 10) : 3000;
}

std::unique_ptr<InfluxV1Storage> storageOf(std::string_view db) {
  auto storage = NewInfluxV1Storage(st::InfluxdbEnvironment::Server().Url(), "", "", db, "raw");
  EXPECT_TRUE(storage.has_value());
  return storage ? std::move(*storage) : nullptr;
}

// The first column of every row of the answer's first series.
std::set<std::string> firstColumn(InfluxV1Storage& storage, std::string_view statement) {
  std::set<std::string> names;
  auto answer = storage.RunQuery(statement);
  EXPECT_FALSE(answer.Err) << answer.Err->Text();
  if (!answer.Value) return names;
  for (const auto& result : answer.Value->Results) {
    for (const auto& series : result.Series) {
      for (const auto& row : series.Values) {
        if (!row.empty()) names.insert(std::get<std::string>(row[0]));
      }
    }
  }
  return names;
}

// What one query statement must give: its text's point, or nothing when the point was refused or
// a name cannot be addressed.
struct Expected {
  std::string statement;
  std::optional<std::string> text;
  std::int64_t time = 0;
};

bool statementCannotHold(std::string_view text) {
  return text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos;
}

// A statement naming a text with a carriage return or NUL, sent on its own: the server refuses it.
void expectParseError(InfluxV1Storage& storage, const std::string& statement) {
  auto answer = storage.RunQuery(statement);
  ASSERT_TRUE(answer.Err.has_value()) << statement;
  EXPECT_NE(answer.Err->Text().find("error parsing query"), std::string::npos)
      << answer.Err->Text();
}

// Runs the statements many to a request; each must have its own result, in order, without error,
// and hold exactly the expected row.
void runBatched(InfluxV1Storage& storage, const std::vector<Expected>& expected) {
  for (std::size_t start = 0; start < expected.size(); start += kStatementsPerRequest) {
    const std::size_t end = std::min(expected.size(), start + kStatementsPerRequest);
    std::string request;
    for (std::size_t i = start; i < end; ++i) request += expected[i].statement + ";\n";
    auto answer = storage.RunQuery(request);
    ASSERT_TRUE(answer.Value.has_value()) << (answer.Err ? answer.Err->Text() : "");
    ASSERT_EQ(answer.Value->Results.size(), end - start) << answer.Value->Err << "\n" << request;
    for (std::size_t i = start; i < end; ++i) {
      const QueryResult& result = answer.Value->Results[i - start];
      SCOPED_TRACE(expected[i].statement);
      EXPECT_EQ(result.StatementId, static_cast<std::int64_t>(i - start));
      EXPECT_EQ(result.Err, "");
      if (!expected[i].text) {
        EXPECT_TRUE(result.Series.empty());
        continue;
      }
      ASSERT_EQ(result.Series.size(), 1u);
      ASSERT_EQ(result.Series[0].Values.size(), 1u);
      const auto& row = result.Series[0].Values[0];
      ASSERT_EQ(row.size(), 2u);
      EXPECT_EQ(std::get<RawJson>(row[0]).text, std::to_string(expected[i].time));
      EXPECT_EQ(std::get<std::string>(row[1]), *expected[i].text);
    }
  }
}

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override { brix::log::Logger::Instance().SetLevel(brix::log::Level::Panic); }
  void TearDown() override { brix::log::Logger::Instance().SetLevel(brix::log::Level::Info); }

  // One chunk of texts, in a database of its own.
  void runChunk(std::size_t chunkIndex, const std::vector<std::string>& texts) {
    const std::string db = fmt::format("hostile_{}", chunkIndex);
    auto storage = storageOf(db);
    ASSERT_TRUE(storage);
    ASSERT_TRUE(storage->InitDB(db).has_value());
    storage->InitSimpleBuckets();

    const auto base =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
    const std::int64_t baseSeconds = base.time_since_epoch().count();
    PointBatch batch{.Database = db, .RetentionPolicy = "gen_default", .Precision = "s"};
    std::vector<bool> written(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string& text = texts[i];
      auto point = NewPoint(text, {{"h", text}, {"dev_type", text}},
                            {{"s", text}, {"n", static_cast<std::int64_t>(i)}},
                            base + std::chrono::seconds(i));
      if (!point) {
        const std::string& reason = point.error().Text();
        const auto cut = reason.rfind("cannot be written: ");
        ++refusals[cut == std::string::npos ? reason : reason.substr(cut + 19)];
        continue;
      }
      written[i] = true;
      batch.Points.push_back(std::move(*point));
    }
    auto write = storage->WriteDataPoints(batch);
    ASSERT_TRUE(write.has_value()) << write.error().Text();
    pointsWritten += batch.Points.size();

    std::vector<Expected> queries, energy;
    std::set<std::string> storedNames;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string& text = texts[i];
      const std::string at = fmt::format("{:%FT%TZ}", base + std::chrono::seconds(i));
      auto statement = BuildDataPointsStatement({.fieldName = "s",
                                                 .measurementName = text,
                                                 .fromTime = at,
                                                 .toTime = at,
                                                 .filters = {.Tags = {{"h", text}}, .DevTypes = {text}}},
                                                "raw");
      ASSERT_TRUE(statement.has_value()) << statement.error().Text();
      if (written[i]) storedNames.insert(st::AsServerShowsIt(text));
      auto energyStatement = BuildEnergyStatement({.fromTime = at,
                                                   .toTime = at,
                                                   .groupByTime = "1h",
                                                   .groupByTag = "dev_type",
                                                   .filters = {.Tags = {{"h", text}}}},
                                                  db, "raw");
      ASSERT_TRUE(energyStatement.has_value()) << energyStatement.error().Text();
      if (statementCannotHold(text)) {
        expectParseError(*storage, *statement);
        expectParseError(*storage, *energyStatement);
        ++unwritableInStatements;
        continue;
      }
      const bool addressable = written[i] && st::AsServerShowsIt(text) == text;
      queries.push_back({*statement, addressable ? std::optional(text) : std::nullopt,
                         baseSeconds + static_cast<std::int64_t>(i)});
      energy.push_back({*energyStatement, std::nullopt, 0});
    }
    runBatched(*storage, queries);
    runBatched(*storage, energy);
    statementsRun += queries.size() + energy.size();
    EXPECT_EQ(firstColumn(*storage, "SHOW MEASUREMENTS"), storedNames);

    administer(*storage, db, texts, storedNames);
    ASSERT_TRUE(storage->DropDB(db).has_value());
  }

  // Each text in turn as a database, retention policy, continuous query or measurement name.
  void administer(InfluxV1Storage& storage, const std::string& db,
                  const std::vector<std::string>& texts, std::set<std::string> measurements) {
    const std::set<std::string> ownPolicies{"autogen", "gen_raw", "gen_default"};
    std::set<std::string> databases{db}, policies = ownPolicies, queries;
    std::vector<std::string> roles[4];
    for (std::size_t i = 0; i < texts.size(); ++i) roles[i % 4].push_back(texts[i]);
    for (const std::string& name : roles[0]) {
      const bool takes = st::ServerTakesAsObjectName(name);
      EXPECT_EQ(storage.InitDB(name).has_value(), takes) << name;
      if (takes) databases.insert(st::AsServerShowsIt(name));
    }
    for (const std::string& name : roles[1]) {
      // The database's own policies exist with another duration: creating one again fails.
      const bool takes = st::ServerTakesAsObjectName(name) && !ownPolicies.contains(name);
      EXPECT_EQ(storage.AddRetentionPolicy(name, "1d").has_value(), takes) << name;
      if (takes) policies.insert(st::AsServerShowsIt(name));
    }
    for (const std::string& name : roles[2]) {
      const bool takes = !statementCannotHold(name);
      EXPECT_EQ(storage.AddCQ(name, "gen_raw", "gen_default", "1h").has_value(), takes) << name;
      if (takes) queries.insert(st::AsServerShowsIt(name));
    }
    for (const std::string& name : roles[3]) {
      (void)storage.DeleteMeasurement(name);
      if (!statementCannotHold(name)) measurements.erase(st::AsServerShowsIt(name));
    }
    EXPECT_EQ(firstColumn(storage, "SHOW DATABASES"), databases);
    EXPECT_EQ(firstColumn(storage, "SHOW RETENTION POLICIES"), policies);
    EXPECT_EQ(cqNames(storage, db), queries);
    EXPECT_EQ(firstColumn(storage, "SHOW MEASUREMENTS"), measurements);

    for (const std::string& name : roles[0]) (void)storage.DropDB(name);
    for (const std::string& name : roles[1]) {
      if (!ownPolicies.contains(name)) (void)storage.DeleteRetentionPolicy(name);
    }
    for (const std::string& name : roles[2]) (void)storage.DeleteCQ(name);
    EXPECT_EQ(firstColumn(storage, "SHOW DATABASES"), std::set<std::string>{db});
    EXPECT_EQ(firstColumn(storage, "SHOW RETENTION POLICIES"), ownPolicies);
    EXPECT_EQ(cqNames(storage, db), std::set<std::string>{});
    adminCalls += texts.size() * 2;
  }

  // The names of the continuous queries of `db`.
  static std::set<std::string> cqNames(InfluxV1Storage& storage, const std::string& db) {
    std::set<std::string> names;
    auto answer = storage.RunQuery("SHOW CONTINUOUS QUERIES");
    EXPECT_TRUE(answer.Value.has_value());
    if (!answer.Value) return names;
    for (const auto& result : answer.Value->Results) {
      for (const auto& series : result.Series) {
        if (series.Name != db) continue;
        for (const auto& row : series.Values) names.insert(std::get<std::string>(row[0]));
      }
    }
    return names;
  }

  std::map<std::string, std::size_t> refusals;
  std::size_t pointsWritten = 0, statementsRun = 0, adminCalls = 0, unwritableInStatements = 0;
};

TEST_F(HostileInputTest, EveryTextStaysOneNameOrValueAndReadsBackUnchanged) {
  const std::size_t count = hostileCount();
  st::HostileTexts generator(17);
  const auto started = std::chrono::steady_clock::now();
  std::size_t longTexts = 0;
  for (std::size_t start = 0, chunk = 0; start < count && !HasFatalFailure();
       start += kChunk, ++chunk) {
    std::vector<std::string> texts;
    for (std::size_t i = start; i < std::min(count, start + kChunk); ++i) {
      texts.push_back(generator.Next());
      if (texts.back().size() >= 2000) ++longTexts;
    }
    runChunk(chunk, texts);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string reasons;
  for (const auto& [reason, n] : refusals) reasons += fmt::format("\n  refused {}: {}", n, reason);
  std::printf(
      "hostile input: %zu texts (%zu of 2000 bytes or more), %zu points written, %zu query "
      "statements, "
      "%zu administration calls, %zu texts with a carriage return or NUL refused by the server's "
      "parser, %.1f s%s\n",
      count, longTexts, pointsWritten, statementsRun, adminCalls, unwritableInStatements, seconds,
      reasons.c_str());
}

}  // namespace
}  // namespace skelmor::storage
