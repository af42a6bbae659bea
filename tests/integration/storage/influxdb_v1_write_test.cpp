// Writes through the InfluxDB 1.x storage against a real influxd: where points land, what comes
// back, the server's error texts, hostile names and values, concurrency and failures.
#include <gtest/gtest.h>

#include <thread>

#include "brixlib/json_text.hpp"
#include "storage/influxql.hpp"
#include "storage_fixture.hpp"
#include "support/silent_port.hpp"

namespace skelmor::storage::testing {
namespace {

// GoogleTest takes ownership of the environment and runs it around the whole test program, so
// nothing here may delete it. The pointer exists to make the registration happen during static
// initialisation, hence maybe_unused.
[[maybe_unused]] auto* const kInfluxdb = ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so the database name, the base time and
// the storage are set up afresh and no test may rely on points written by another.
class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = NewStorage(db);
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs. The
    // buckets come second because they are created inside the database that InitDB sets up.
    ASSERT_TRUE(storage->InitDB(db).has_value());
    storage->InitSimpleBuckets();
  }
  // The result is dropped on purpose: a failed clean-up does not turn a passed test into a failed
  // one.
  void TearDown() override { (void)storage->DropDB(db); }

  PointBatch Batch(std::string_view policy, std::vector<Point> points, std::string precision = "ns") {
    return PointBatch{.Database = db, .RetentionPolicy = std::string(policy), .Precision = std::move(precision),
                      .Points = std::move(points)};
  }

  // ASSERT_TRUE returns from this helper alone. After a failed write the calling test goes on, so
  // later expectations may fail as a consequence of the first message.
  void Write(const PointBatch& batch) {
    auto written = storage->WriteDataPoints(batch);
    ASSERT_TRUE(written.has_value()) << written.error().Text();
  }

  const std::string db = TestDbName();
  // Whole seconds, because the rows compared below carry their time in seconds. An hour back is
  // recent enough for the retention policies; a time near 1970 is refused, as the error cases
  // show.
  const brix::TimePoint hourAgo = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
  // Must stay below hourAgo: members are initialised in declaration order, and this one is
  // computed from it.
  const std::int64_t hourAgoSeconds = std::chrono::duration_cast<std::chrono::seconds>(hourAgo.time_since_epoch()).count();
  std::unique_ptr<InfluxV1Storage> storage;
};

TEST_F(WriteTest, PointsLandInTheNamedPolicyWithEveryFieldKind) {
  Write(Batch("gen_raw", {MakePoint("electricity_meter_power", {{"dev_id", "17"}, {"dir", "import"}},
                                    {{"value", 1200.5}, {"count", std::int64_t{-42}}, {"unit", std::string("W")},
                                     {"ok", true}, {"tiny", 1e-7}, {"huge", 1e21}},
                                    hourAgo)}));

  // The server puts the time first although it is not selected, then the columns in the order
  // named. The integer comes back without a decimal point, the boolean unquoted and 1e21 as 1e+21,
  // so a field stored with the wrong kind would show.
  EXPECT_EQ(Rows(Query(*storage, R"(SELECT "count","dev_id","dir","huge","ok","tiny","unit","value" FROM "gen_raw"."electricity_meter_power")")),
            fmt::format(R"([[{},-42,"17","import",1e+21,true,1e-7,"W",1200.5]])", hourAgoSeconds));
  EXPECT_EQ(Rows(Query(*storage, R"(SELECT * FROM "gen_default"."electricity_meter_power")")), "[]");
  EXPECT_EQ(Rows(Query(*storage, R"(SELECT * FROM "electricity_meter_power")")), "[]")
      << "nothing goes to the database's default policy";
}

TEST_F(WriteTest, TimestampsFollowTheBatchPrecision) {
  // 1.50025 s past the base, so each coarser unit has something to cut off. In seconds the result
  // is +1 s, not +2 s: the time is truncated, not rounded.
  const brix::TimePoint t = hourAgo + 1500ms + 250us;
  const struct {
    const char* precision;
    brix::TimePoint stored;
  } kCases[] = {{"ns", t}, {"u", t}, {"ms", hourAgo + 1500ms}, {"s", hourAgo + 1s}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.precision);
    // The tag keeps the four points in separate series. Without it "ns" and "u", which store the
    // same time, would overwrite one another.
    Write(Batch("gen_default", {MakePoint("m", {{"p", c.precision}}, {{"v", 1.0}}, t)}, c.precision));
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(c.stored.time_since_epoch()).count();
    // The returned time is in whole seconds and reads +1 for all four cases, so the check of the
    // precision lies in the WHERE clause: a row comes back only if the stored nanoseconds match
    // exactly.
    EXPECT_EQ(Rows(Query(*storage, fmt::format(R"(SELECT v FROM "gen_default"."m" WHERE p = '{}' AND time = {})",
                                               c.precision, nanos))),
              fmt::format("[[{},1]]", hourAgoSeconds + 1));
  }
}

// The server's text unchanged, and the kind the collection process decides by: the three
// refusals that drop a batch at once, and Other for what it retries.
TEST_F(WriteTest, ServerErrorsComeBackWithTheServersTextAndTheirKind) {
  using enum brix::ErrorKind;
  // Fixes "value" as a float in measurement "m". The conflict case depends on this and uses the
  // same time, because the server keeps field types per shard.
  Write(Batch("gen_default", {MakePoint("m", {}, {{"value", 1.5}}, hourAgo)}));
  // The batches are built from the fixture's db and hourAgo, so the table has to be local to the
  // test. TimePoint::min() is -9223372036854775808 ns, two below the lowest time the server
  // accepts, and therefore reaches it and is refused there.
  const struct {
    const char* name;
    PointBatch batch;
    std::string error;
    brix::ErrorKind kind;
  } kCases[] = {
      {"field type conflict",
       Batch("gen_default", {MakePoint("m", {}, {{"value", std::int64_t{2}}}, hourAgo)}),
       R"(partial write: field type conflict: input field "value" on measurement "m" is type integer, already exists as type float dropped=1)",
       FieldTypeConflict},
      {"time outside the server's range",
       Batch("gen_default", {MakePoint("m", {}, {{"value", 1.0}}, brix::TimePoint::min())}),
       "unable to parse 'm value=1 -9223372036854775808': time outside range "
       "-9223372036854775806 - 9223372036854775806",
       Unparsable},
      {"missing policy", Batch("nope", {MakePoint("m", {}, {{"value", 1.0}}, hourAgo)}),
       "retention policy not found: nope", MissingTarget},
      {"missing database",
       PointBatch{.Database = db + "_missing",
                  .Points = {MakePoint("m", {}, {{"value", 1.0}}, hourAgo)}},
       "database not found: \"" + db + "_missing\"", Other},
      {"beyond the policy's duration",
       Batch("gen_default", {MakePoint("m", {}, {{"value", 1.0}}, Seconds(1))}),
       "partial write: points beyond retention policy dropped=1", Other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto written = storage->WriteDataPoints(c.batch);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().Text(), c.error);
    // Comparing the names instead of the enum values makes a mismatch readable in the test output.
    EXPECT_EQ(brix::ErrorKindName(written.error().Kind()), brix::ErrorKindName(c.kind));
  }
}

// Texts a careless writer would let change which points, tags or fields are written. Each is
// written as a measurement name, inside a tag key and a field name, as a tag value and inside a
// text value.
const std::string kHostileTexts[] = {"q\"uo'te", "com,ma",  "sp ace",     "eq=uals", "c:\\dir\\file",
                                     "\"",        "'",       "x f=1 0",    ",t=x",    "x#y",
                                     "a=\"b\",c=1i", "trailing ", " leading"};

TEST_F(WriteTest, HostileNamesAndValuesRoundTripExactly) {
  std::vector<Point> points;
  std::int64_t n = 0;
  for (const std::string& text : kHostileTexts) {
    ++n;
    // Each text gets a second of its own, the first at +1 s, so the time in a returned row also
    // tells which text it belongs to.
    const brix::TimePoint at = hourAgo + std::chrono::seconds(n);
    points.push_back(MakePoint(text, {{"tag" + text, text}}, {{"field" + text, text + "\nsecond line\\"}, {"n", n}}, at));
    // All these points share one measurement and differ by tag value, so the later query has to
    // pick one out of 13 by its quoted string alone.
    points.push_back(MakePoint("m", {{"t", text}}, {{"v", n}}, at));
  }
  // All 26 points travel in one batch, so a badly escaped text could also damage its neighbours.
  Write(Batch("gen_default", points));

  auto measurements = storage->GetDbMeasurements();
  ASSERT_TRUE(measurements.Value.has_value());
  std::vector<std::string> want(std::begin(kHostileTexts), std::end(kHostileTexts));
  want.push_back("m");
  std::sort(want.begin(), want.end());
  // The exact list matters: a name split at a comma or a space would appear as an additional or a
  // changed measurement.
  EXPECT_EQ(*measurements.Value, want);

  // Counting restarts so that the second pass over the same array arrives at the same times and
  // values as the first.
  n = 0;
  for (const std::string& text : kHostileTexts) {
    ++n;
    SCOPED_TRACE(text);
    // Measurement, tag key and field name as identifiers; the tag value as a string literal.
    const std::string statement = "SELECT " + QuoteIdentifier("field" + text) + ", \"n\" FROM \"gen_default\"." +
                                  QuoteIdentifier(text) + " WHERE " + QuoteIdentifier("tag" + text) + " = " +
                                  QuoteString(text);
    std::string value;
    // Rows yields JSON text, so the expected string needs the same JSON form, with quotes, the
    // newline and the backslashes escaped.
    brix::json_text::AppendString(value, text + "\nsecond line\\");
    EXPECT_EQ(Rows(Query(*storage, statement)), fmt::format("[[{},{},{}]]", hourAgoSeconds + n, value, n));
    EXPECT_EQ(Rows(Query(*storage, "SELECT v FROM \"gen_default\".\"m\" WHERE t = " + QuoteString(text))),
              fmt::format("[[{},{}]]", hourAgoSeconds + n, n));
  }
}

TEST_F(WriteTest, ConcurrentWritesAndQueriesAllSucceed) {
  constexpr int kWriters = 4, kBatches = 20, kPoints = 50;
  // Threads count their failures here and the test thread checks the sum once they are done, which
  // keeps assertions out of the workers.
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run; the rest outlives
    // the threads and is shared by reference.
    threads.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Point> points;
        for (int p = 0; p < kPoints; ++p) {
          // The times run from +0 to +999 ms without a repeat (batch 3, point 7 gives 157 ms), and
          // the tag separates the writers. No point replaces another, which the final count relies
          // on.
          points.push_back(MakePoint("m", {{"writer", std::to_string(w)}}, {{"v", double(p)}},
                                     hourAgo + std::chrono::milliseconds(b * kPoints + p)));
        }
        if (!storage->WriteDataPoints(Batch("gen_default", std::move(points)))) ++failures;
      }
    });
  }
  // The readers use the same storage object as the writers, so queries and writes overlap on it.
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (storage->RunQuery("SELECT count(v) FROM \"gen_default\".\"m\"").Err) ++failures;
        if (storage->GetDbRetentionPolicies().Err) ++failures;
      }
    });
  }
  // Destroying the jthreads joins them. It has to come before the counter is read and before the
  // final query, or both could see unfinished work.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  // 4 writers x 20 batches x 50 points make 4000. The time is 0 because an aggregate without a
  // lower time bound is reported at the epoch.
  EXPECT_EQ(Rows(Query(*storage, "SELECT count(v) FROM \"gen_default\".\"m\"")),
            fmt::format("[[0,{}]]", kWriters * kBatches * kPoints));
}

TEST_F(WriteTest, CloseDropsTheConnectionAndLaterCallsReconnect) {
  Write(Batch("gen_default", {MakePoint("m", {}, {{"v", 1.0}}, hourAgo)}));
  storage->Close();
  // One second later than the first point, so it is added instead of replacing it; the sum 1 + 2 =
  // 3 proves that both writes arrived.
  Write(Batch("gen_default", {MakePoint("m", {}, {{"v", 2.0}}, hourAgo + 1s)}));
  storage->Close();
  // A second Close in a row must be harmless, and the query after it must still connect.
  storage->Close();
  EXPECT_EQ(Rows(Query(*storage, "SELECT sum(v) FROM \"gen_default\".\"m\"")), "[[0,3]]");
}

TEST(UnreachableServerTest, FailuresNameTheCauseButNeverTheCredentials) {
  // A port that accepts connections and never answers, and one where nothing listens.
  const skelmor::testing::SilentPort silent;
  const int silentPort = silent.Port();
  const int closedPort = skelmor::testing::FreeLoopbackPort();

  for (int port : {silentPort, closedPort}) {
    SCOPED_TRACE(port);
    // The short timeout bounds the silent port: a write and a query at 300 ms each take about 0.6
    // s, far below the 5 s allowed further down.
    auto storage = NewInfluxV1Storage(fmt::format("http://127.0.0.1:{}", port), "admin", "s3cret-pa55", "db", "", 300ms);
    ASSERT_TRUE(storage.has_value());
    const auto start = std::chrono::steady_clock::now();
    PointBatch batch{.Database = "db", .Points = {MakePoint("m", {}, {{"v", 1.0}}, std::chrono::system_clock::now())}};
    auto written = (*storage)->WriteDataPoints(batch);
    auto queried = (*storage)->RunQuery("SHOW DATABASES");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the request timeout is a parameter";
    ASSERT_FALSE(written.has_value());
    ASSERT_TRUE(queried.Err.has_value());
    EXPECT_FALSE(queried.Value.has_value());
    for (const std::string& text : {written.error().Text(), queried.Err->Text()}) {
      EXPECT_FALSE(text.empty());
      // The search is for the beginning of the password, so a shortened copy of it in the text is
      // found as well.
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
      EXPECT_EQ(text.find("admin"), std::string::npos) << text;
    }
    EXPECT_EQ(brix::ErrorKindName(written.error().Kind()), "Unreachable");
    EXPECT_EQ(brix::ErrorKindName(queried.Err->Kind()), "Unreachable");
    // Only the silent port runs into the timeout. The message goes on with measured figures, so
    // its start is compared and not the whole.
    if (port == silentPort) {
      EXPECT_TRUE(written.error().Text().starts_with("Operation timed out after "))
          << written.error().Text();
    }
  }
}

TEST(StorageConstructionTest, RefusesAddressesItCannotUse) {
  LogCapture log;
  const struct {
    std::string address;
    std::string error;
  } kCases[] = {
      {"ftp://127.0.0.1:8086", "unsupported protocol scheme: ftp"},
      {"unix:///tmp/socket", "unsupported protocol scheme: unix"},
      {"http://[::1", R"(parse address "http://[::1": )"},
      {"", R"(parse address "": )"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto storage = NewInfluxV1Storage(c.address, "u", "p", "db", "");
    ASSERT_FALSE(storage.has_value());
    // A prefix suffices because the two parse errors end in the parser's own detail. The log check
    // below uses the full text actually returned.
    EXPECT_TRUE(storage.error().Text().starts_with(c.error)) << storage.error().Text();
    EXPECT_EQ(brix::ErrorKindName(storage.error().Kind()), "InvalidInput");
    // The capture is not cleared between cases; the count stays at one because each address yields
    // a different error text.
    EXPECT_EQ(log.Count("error Error: " + storage.error().Text()), 1u);
  }
}

}  // namespace
}  // namespace skelmor::storage::testing
