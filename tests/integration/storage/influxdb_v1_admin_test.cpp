// Administration of an InfluxDB 1.x database against a real influxd: layouts, policies,
// continuous queries, listings, raw queries and names that hold quoting characters.
#include <gtest/gtest.h>

#include "storage_fixture.hpp"

namespace skelmor::storage::testing {
namespace {

// Runs the administration calls of the InfluxDB 1.x storage against a live influxd and judges them
// by what the server lists afterwards. AdminTest creates a database before each test and drops it
// after, so a test starts from a database that holds just the server's own autogen policy. The
// tests change it through `storage` and read it back through Policies(), PolicyRows() and
// ContinuousQueries(). These return names or rows in the server's order, so the expected texts
// depend on the order of creation as well as on content. Where log lines matter, a LogCapture is
// set up before the call under test.
[[maybe_unused]] auto* const kInfluxdb = ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

using Names = std::vector<std::string>;

class AdminTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so `db` and `storage` are fresh here. A
  // failed ASSERT in SetUp skips the test body, while TearDown still runs.
  void SetUp() override {
    storage = NewStorage(db, "optimized");
    ASSERT_TRUE(storage->InitDB(db).has_value());
  }
  void TearDown() override { (void)storage->DropDB(db); }

  // The streamed Err->Text() is evaluated only when the expectation fails, which is just when Err
  // holds a value. An answer without a list becomes an empty one, so the caller's comparison fails
  // instead of throwing.
  Names Policies() {
    auto list = storage->GetDbRetentionPolicies();
    EXPECT_FALSE(list.Err.has_value()) << list.Err->Text();
    return list.Value.value_or(Names{});
  }

  // name, duration, shard group duration, replication, default; as the server lists them.
  std::string PolicyRows() { return Rows(Query(*storage, "SHOW RETENTION POLICIES")); }

  // The continuous queries of this database: name and normalised statement.
  std::string ContinuousQueries() {
    // The server answers with one series per database, named after it, so databases of other tests
    // may be listed too. The matching series is wrapped in a response of its own because Rows()
    // takes a whole QueryResponse.
    QueryResponse all = Query(*storage, "SHOW CONTINUOUS QUERIES");
    for (QuerySeries& series : all.Results.at(0).Series) {
      if (series.Name == db) return Rows(QueryResponse{.Results = {QueryResult{.Series = {series}}}});
    }
    // The same text the tests expect of a database without continuous queries, so both situations
    // compare equal.
    return "[]";
  }

  // Builds one row as the server prints it, with identifiers unquoted, so it suits only names that
  // need no quotes. Mind the order: `from` comes before `into` in the parameters, but after it in
  // the statement. CQRow("raw_to_day", "gen_raw", "gen_day", "1m") reads from gen_raw, writes to
  // gen_day and groups by time(1m).
  std::string CQRow(std::string_view name, std::string_view from, std::string_view into, std::string_view every) {
    return fmt::format(R"(["{0}","CREATE CONTINUOUS QUERY {0} ON {1} BEGIN SELECT mean(*) INTO {1}.{3}.:MEASUREMENT )"
                       R"(FROM {1}.{2}./.*/ GROUP BY time({4}), * END"])",
                       name, db, from, into, every);
  }

  // The four queries form a chain in which each reads the policy the one before it fills: raw,
  // day, week, month, year. The result is compared as text, so the order here must match the order
  // in which the server lists them.
  std::string TieredCQs() {
    return "[" + CQRow("raw_to_day", "gen_raw", "gen_day", "1m") + "," +
           CQRow("day_to_week", "gen_day", "gen_week", "10m") + "," +
           CQRow("week_to_month", "gen_week", "gen_month", "1h") + "," +
           CQRow("month_to_year", "gen_month", "gen_year", "1d") + "]";
  }

  const std::string db = TestDbName();
  std::unique_ptr<InfluxV1Storage> storage;
};

TEST_F(AdminTest, TieredLayoutIsCreatedAndListed) {
  // Must exist before InitDefaultBuckets runs, or the lines that call logs would escape the count
  // at the end.
  LogCapture log;
  ASSERT_TRUE(storage->InitDefaultBuckets().has_value());

  EXPECT_EQ(Policies(), (Names{"autogen", "gen_year", "gen_month", "gen_week", "gen_day", "gen_raw", "gen_default"}));
  // 240, 48, 12, 2, 2 and 12 weeks; none of them replaces the database's default policy.
  EXPECT_EQ(PolicyRows(),
            R"([["autogen","0s","168h0m0s",1,true],["gen_year","40320h0m0s","168h0m0s",1,false],)"
            R"(["gen_month","8064h0m0s","168h0m0s",1,false],["gen_week","2016h0m0s","24h0m0s",1,false],)"
            R"(["gen_day","336h0m0s","24h0m0s",1,false],["gen_raw","336h0m0s","24h0m0s",1,false],)"
            R"(["gen_default","2016h0m0s","24h0m0s",1,false]])");
  EXPECT_EQ(ContinuousQueries(), TieredCQs());
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("error "); }), 0);
}

// Moves a database from the simple to the tiered layout: policies whose names are taken are logged
// and skipped, and the remaining steps still run.
TEST_F(AdminTest, TieredLayoutOverTheSimpleLayoutKeepsGoing) {
  storage->InitSimpleBuckets();
  // Added by hand so that its removal by InitDefaultBuckets shows in the policy rows below.
  ASSERT_TRUE(storage->AddRetentionPolicy("default_20w", "20w").has_value());
  LogCapture log;

  ASSERT_TRUE(storage->InitDefaultBuckets().has_value());

  // Steps 5 and 6 meet the simple layout's 240-week policies; both keep their duration, and
  // default_20w is gone.
  EXPECT_EQ(log.Count("error Error creating retention policy:retention policy already exists"), 2u);
  // gen_raw and gen_default stand ahead of the four new policies because the simple layout created
  // them first. Their 40320h is 240 weeks, where a fresh tiered layout gives 336h and 2016h.
  EXPECT_EQ(PolicyRows(),
            R"([["autogen","0s","168h0m0s",1,true],["gen_raw","40320h0m0s","168h0m0s",1,false],)"
            R"(["gen_default","40320h0m0s","168h0m0s",1,false],["gen_year","40320h0m0s","168h0m0s",1,false],)"
            R"(["gen_month","8064h0m0s","168h0m0s",1,false],["gen_week","2016h0m0s","24h0m0s",1,false],)"
            R"(["gen_day","336h0m0s","24h0m0s",1,false]])");
  EXPECT_EQ(ContinuousQueries(), TieredCQs());
  EXPECT_EQ(log.Count("Error deleting retention policy:"), 0u);
  EXPECT_EQ(log.Count("Error adding CQ:"), 0u);
}

TEST_F(AdminTest, DurationsAreCheckedBeforeAnythingIsSent) {
  // The samples are a second statement, an empty text, trailing clauses, a fraction and a line
  // feed. The {:?} format quotes and escapes the value, so the line feed appears in the expected
  // message as an escape sequence.
  for (std::string_view bad : {"1d; DROP DATABASE x", "", "2w REPLICATION 1 DEFAULT", "1.5h", "1d\nDROP"}) {
    SCOPED_TRACE(bad);
    const std::string want = fmt::format("retention policy duration {:?} is not a duration literal", bad);
    auto added = storage->AddRetentionPolicy("p", bad);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().Text(), want);
    // autogen exists, so the refusal can't come from a missing policy; only the duration is wrong.
    // The same holds for the source and target of the AddCQ call below.
    auto updated = storage->UpdateRetentionPolicy("autogen", bad);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().Text(), want);
    auto cq = storage->AddCQ("c", "autogen", "autogen", bad);
    ASSERT_FALSE(cq.has_value());
    EXPECT_EQ(cq.error().Text(), fmt::format("CQ interval {:?} is not a duration literal", bad));
  }
  // After five rounds of refused calls the server still lists what it had at the start, so none of
  // them had an effect.
  EXPECT_EQ(PolicyRows(), R"([["autogen","0s","168h0m0s",1,true]])");
  EXPECT_EQ(ContinuousQueries(), "[]");

  ASSERT_TRUE(storage->AddRetentionPolicy("p", "1d").has_value());
  ASSERT_TRUE(storage->UpdateRetentionPolicy("p", "2d").has_value());
  // The update moves the duration from 24h to 48h and nothing else. The shard group keeps the 1h
  // that influxd gives by default to a policy shorter than two days.
  EXPECT_EQ(PolicyRows(), R"([["autogen","0s","168h0m0s",1,true],["p","48h0m0s","1h0m0s",1,false]])");
  // influxd accepts the creation of a policy identical to an existing one, so the duration has to
  // differ, 3d against 2d, to provoke the conflict.
  auto conflict = storage->AddRetentionPolicy("p", "3d");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().Text(), "retention policy already exists");
}

// Each name differs from its neighbours only by the characters a careless statement would let
// escape; every operation must reach exactly the object it names. (The server itself refuses
// policy names holding a backslash or a line feed.)
const std::string_view kPolicyNames[] = {"we\"ird", "weird", "com,ma sp ace", "comma space", "it's", "its",
                                         "x\" ON \"y"};
// Continuous queries add the backslash and line feed pairs that policy names can't have. The last
// name, if pasted between quotes without escaping, would end the identifier and go on as an ON
// clause.
const std::string_view kCQNames[] = {"we\"ird", "weird", "back\\slash", "backslash", "line\nfeed", "linefeed",
                                     "it's", "its", "x\" ON \"y"};

TEST_F(AdminTest, PolicyAndContinuousQueryNamesAddressExactlyThatObject) {
  for (std::string_view name : kPolicyNames) {
    auto policy = storage->AddRetentionPolicy(name, "1d");
    ASSERT_TRUE(policy.has_value()) << name << ": " << policy.error().Text();
  }
  for (std::string_view name : kCQNames) {
    auto cq = storage->AddCQ(name, "autogen", "autogen", "1h");
    ASSERT_TRUE(cq.has_value()) << name << ": " << cq.error().Text();
  }
  auto cqNames = [&] {
    Names found;
    const QueryResponse all = Query(*storage, "SHOW CONTINUOUS QUERIES");
    for (const QuerySeries& series : all.Results.at(0).Series) {
      if (series.Name != db) continue;
      for (const auto& row : series.Values) found.push_back(std::get<std::string>(row.at(0)));
    }
    return found;
  };
  // The expected lists follow creation order, with autogen first because it came with the
  // database.
  Names policies{"autogen"};
  policies.insert(policies.end(), std::begin(kPolicyNames), std::end(kPolicyNames));
  Names cqs(std::begin(kCQNames), std::end(kCQNames));
  EXPECT_EQ(Policies(), policies);
  EXPECT_EQ(cqNames(), cqs);

  // Deletes only the odd name of each pair. Its plain neighbour, such as weird beside we"ird, must
  // survive, and the local list shrinks in step to check that after every deletion.
  for (std::string_view name : {"we\"ird", "com,ma sp ace", "it's"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(storage->DeleteRetentionPolicy(name).has_value());
    std::erase(policies, name);
    EXPECT_EQ(Policies(), policies);
  }
  for (std::string_view name : {"we\"ird", "back\\slash", "line\nfeed", "it's"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(storage->DeleteCQ(name).has_value());
    std::erase(cqs, name);
    EXPECT_EQ(cqNames(), cqs);
  }
}

TEST_F(AdminTest, MeasurementsAreListedAndDeletedFromEveryPolicy) {
  storage->InitSimpleBuckets();
  // A database without measurements gives neither a value nor an error, which differs from an
  // empty list.
  auto empty = storage->GetDbMeasurements();
  EXPECT_FALSE(empty.Value.has_value());
  EXPECT_FALSE(empty.Err.has_value());

  const std::string names[] = {"m\"1", "m1", "c:\\dir", "a,b c", "it's"};
  for (const char* policy : {"gen_raw", "gen_default"}) {
    PointBatch batch{.Database = db, .RetentionPolicy = policy};
    for (const std::string& name : names) batch.Points.push_back(MakePoint(name, {}, {{"v", 1.0}}, std::chrono::system_clock::now()));
    auto written = storage->WriteDataPoints(batch);
    ASSERT_TRUE(written.has_value()) << written.error().Text();
  }
  // Each name appears once although it was written under two policies. The order is by byte, which
  // puts m"1 before m1.
  EXPECT_EQ(storage->GetDbMeasurements().Value, (Names{"a,b c", "c:\\dir", "it's", "m\"1", "m1"}));

  ASSERT_TRUE(storage->DeleteMeasurement("m\"1").has_value());
  ASSERT_TRUE(storage->DeleteMeasurement("it's").has_value());
  EXPECT_EQ(storage->GetDbMeasurements().Value, (Names{"a,b c", "c:\\dir", "m1"}));
  // The measurement listing doesn't say which policy holds the points, so each policy is queried
  // by itself. A deletion that reached only one of them would leave an extra series in the other.
  for (std::string_view policy : {"gen_raw", "gen_default"}) {
    SCOPED_TRACE(policy);
    QueryResponse counts = Query(*storage, fmt::format(R"(SELECT count(v) FROM "{}"./.*/)", policy));
    Names left;
    for (const QuerySeries& series : counts.Results.at(0).Series) left.push_back(series.Name);
    EXPECT_EQ(left, (Names{"a,b c", "c:\\dir", "m1"}));
  }
}

TEST_F(AdminTest, DatabaseNamesAddressExactlyThatDatabase) {
  // The name begins with `db`, so the prefix filter in listed() finds it and leaves out unrelated
  // databases. TearDown drops only `db`, hence the explicit DropDB(odd) below.
  const std::string odd = db + " it's \"odd\", really";
  auto other = NewStorage(odd);
  ASSERT_TRUE(other->InitDB(odd).has_value());
  ASSERT_TRUE(other->InitDB(odd).has_value()) << "creating an existing database succeeds";
  auto listed = [&] {
    Names found;
    const QueryResponse databases = Query(*storage, "SHOW DATABASES");
    for (const auto& row : databases.Results.at(0).Series.at(0).Values) {
      const auto& name = std::get<std::string>(row.at(0));
      if (name.starts_with(db)) found.push_back(name);
    }
    return found;
  };
  EXPECT_EQ(listed(), (Names{db, odd}));
  ASSERT_TRUE(other->DropDB(odd).has_value());
  EXPECT_EQ(listed(), (Names{db}));

  // The server refuses backslashes in database names; its text comes back unchanged.
  auto refused = other->InitDB(db + "\\x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "invalid name");
}

TEST_F(AdminTest, RejectedRawQueryReturnsTheAnswerAndTheError) {
  // A parse error rejects the whole request. The answer is still returned in Value, next to the
  // error taken from it.
  auto parse = storage->RunQuery("SELEC * FROM m");
  ASSERT_TRUE(parse.Value.has_value());
  ASSERT_TRUE(parse.Err.has_value());
  EXPECT_EQ(parse.Err->Text(), parse.Value->ErrorText());
  EXPECT_TRUE(parse.Err->Text().starts_with("error parsing query: found SELEC")) << parse.Err->Text();

  // The first statement succeeds and the second fails while executing. Both results are kept, and
  // the failed statement's text also becomes the error of the whole answer.
  auto second = storage->RunQuery("SHOW MEASUREMENTS; SELECT * FROM \"nope\".\"m\"");
  ASSERT_TRUE(second.Value.has_value());
  ASSERT_TRUE(second.Err.has_value());
  EXPECT_EQ(second.Err->Text(), "retention policy not found: nope");
  ASSERT_EQ(second.Value->Results.size(), 2u);
  EXPECT_EQ(second.Value->Results[1].Err, "retention policy not found: nope");

  auto fine = storage->RunQuery("SHOW RETENTION POLICIES");
  EXPECT_FALSE(fine.Err.has_value());
  ASSERT_TRUE(fine.Value.has_value());
  EXPECT_EQ(Rows(*fine.Value), R"([["autogen","0s","168h0m0s",1,true]])");
}

}  // namespace
}  // namespace skelmor::storage::testing
