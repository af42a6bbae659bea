// The InfluxDB 2.x storage against the fake 2.x server: organisation and buckets, the
// operations that only log or answer, writes with their one-request path and the per-point
// results when the server refuses a batch, compressed writes and a store that refuses them, and
// failures.
#include <gtest/gtest.h>

#include "storage/influxdb_v2/influx_v2_storage.hpp"
#include "storage_fixture.hpp"
#include "support/fake_influxdb_v2.hpp"
#include "support/silent_port.hpp"

namespace skelmor::storage::testing {
namespace {

using namespace std::chrono_literals;
using skelmor::testing::FakeInfluxdbV2;
using skelmor::testing::LineFieldValue;
using skelmor::testing::LinePoint;
using Buckets = std::map<std::string, std::int64_t>;

// A point as the fake stored it: measurement, tags, fields and nanoseconds, for comparisons.
std::string Describe(const LinePoint& p) {
  // Builds for example "m,n=1 value=2.5 1700000000000000000". Tags and fields come out in the
  // order of the stored containers, sorted by name, so a test may write fields in another order
  // than it expects them.
  std::string text = p.measurement;
  for (const auto& [k, v] : p.tags) text += fmt::format(",{}={}", k, v);
  for (const auto& [k, v] : p.fields) {
    text += fmt::format(" {}=", k);
    // The generic lambda prints whichever type the field holds: true for a boolean, text without
    // quotes, 1e-7 as 1e-07. The text does not mark the type, so tests about field types compare
    // the server's error instead.
    std::visit([&text](const auto& x) { text += fmt::format("{}", x); }, v);
  }
  return text + fmt::format(" {}", p.timeNs);
}

// Keeps the order the server returns, so comparisons of whole lists also pin the order of the
// points.
std::vector<std::string> Describe(const std::vector<LinePoint>& points) {
  std::vector<std::string> out;
  for (const auto& p : points) out.push_back(Describe(p));
  return out;
}

// Each test gets its own fake server, empty at first. The server is declared before the storage
// and so destroyed after it; the client never outlives the server it is connected to.
class InfluxV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to run before the storage is made, since the storage is given its URL.
    server.Start();
    storage = NewInfluxV2Storage(server.Url(), server.Token(), org, "raw");
  }

  // The organisation and the two long buckets, as a process with database initialisation has.
  void InitSimple() {
    ASSERT_TRUE(storage->InitDB(org).has_value());
    storage->InitSimpleBuckets();
    // Tests that call this rely on both buckets. InitSimpleBuckets reports no result, so the count
    // is the check that they were created.
    ASSERT_EQ(server.Buckets(org).size(), 2u);
  }

  PointBatch Batch(std::string bucket, std::vector<Point> points, std::string precision = "ns") {
    return PointBatch{.Database = org,
                      .RetentionPolicy = std::move(bucket),
                      .Precision = std::move(precision),
                      .Points = std::move(points)};
  }

  FakeInfluxdbV2 server{"s3cret-t0ken"};
  const std::string org = "hub_org";
  std::unique_ptr<InfluxV2Storage> storage;
};

TEST_F(InfluxV2Test, InitDBCreatesTheOrganisationOnce) {
  // SetUp makes the storage but no organisation, so this test sees the very first InitDB.
  LogCapture log;
  ASSERT_TRUE(storage->InitDB(org).has_value());
  EXPECT_EQ(server.Organizations(), std::vector<std::string>{org});
  // The whole log is compared, so any further line during a successful set-up would fail the test.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"info <ifv1> Setting up database"});

  // An existing organisation is an error for the caller and not a silent success. InitDB is no way
  // to ask for "create if missing".
  auto again = storage->InitDB(org);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "organization with name hub_org already exists");
}

TEST_F(InfluxV2Test, TieredAndSimpleBucketsWithTheirRetention) {
  ASSERT_TRUE(storage->InitDB(org).has_value());
  // Captures errors alone. AddRetentionPolicy also logs a trace line, which would otherwise stand
  // between the expected ones.
  LogCapture log(brix::log::Level::Error);
  ASSERT_TRUE(storage->InitDefaultBuckets().has_value());
  // The values are seconds, with a week at 604800: 240 weeks for gen_year (145152000), 48 for
  // gen_month, 12 for gen_week and gen_default, 2 for gen_day and gen_raw.
  EXPECT_EQ(server.Buckets(org), (Buckets{{"gen_year", 145152000},
                                          {"gen_month", 29030400},
                                          {"gen_week", 7257600},
                                          {"gen_day", 1209600},
                                          {"gen_raw", 1209600},
                                          {"gen_default", 7257600}}));
  EXPECT_TRUE(log.Lines().empty());

  // Again: every bucket exists; each step logs the server's error and the rest still runs.
  ASSERT_TRUE(storage->InitDefaultBuckets().has_value());
  // Two lines per bucket, twelve in all, in the order of creation. The pairs sit in a vector
  // because a map would sort them by name. The text for gen_default leaves out the bucket's name,
  // which is why the prefixes are spelled out.
  std::vector<std::string> expected;
  for (const auto& [bucket, failure] : std::vector<std::pair<std::string, std::string>>{
           {"gen_year", "Add retention policy gen_year err: "},
           {"gen_month", "Add retention policy gen_month err: "},
           {"gen_week", "Add retention policy gen_week err: "},
           {"gen_day", "Add retention policy gen_day err: "},
           {"gen_raw", "Add retention policy gen_raw err: "},
           {"gen_default", "Add retention policy err: "}}) {
    const std::string error = "bucket with name " + bucket + " already exists";
    expected.push_back("error Failed to create new bucket . Error :" + error);
    expected.push_back("error " + failure + error);
  }
  EXPECT_EQ(log.Lines(), expected);

  // The simple layout in another organisation: two buckets of 240 weeks.
  auto other = NewInfluxV2Storage(server.Url(), server.Token(), "other_org", "raw");
  // Buckets belong to an organisation, so the second one has to exist before its buckets can be
  // added. Names used in the first organisation are free again here.
  ASSERT_TRUE(other->InitDB("other_org").has_value());
  log.Clear();
  other->InitSimpleBuckets();
  EXPECT_EQ(server.Buckets("other_org"),
            (Buckets{{"gen_raw", 145152000}, {"gen_default", 145152000}}));
  EXPECT_TRUE(log.Lines().empty());
  // Each of the two failures leaves two log lines, and the second bucket is still tried after the
  // first has failed.
  other->InitSimpleBuckets();
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{
          "error Failed to create new bucket . Error :bucket with name gen_raw already exists",
          "error Add retention policy gen_raw err: bucket with name gen_raw already exists",
          "error Failed to create new bucket . Error :bucket with name gen_default already exists",
          "error Add retention policy gen_default err: bucket with name gen_default already "
          "exists"}));
}

TEST_F(InfluxV2Test, RetentionPolicyDurationsAreWholeWeeks) {
  ASSERT_TRUE(storage->InitDB(org).has_value());
  LogCapture log;
  // A duration is a number of weeks. "14d" is refused although it equals two weeks, while "w2w" is
  // accepted as 2. The long number fits 64 bits by itself, but times 604800 it is about 6.05e19,
  // above the signed 64-bit limit of about 9.22e18.
  const struct {
    std::string duration;
    std::string error;  // empty: created with `seconds`
    std::int64_t seconds;
  } kCases[] = {
      {"14d", R"(invalid duration "14d": "14d" is not a whole number of weeks)", 0},
      {"2h", R"(invalid duration "2h": "2h" is not a whole number of weeks)", 0},
      {"", R"(invalid duration "": "" is not a whole number of weeks)", 0},
      {"99999999999999w", R"(invalid duration "99999999999999w": "99999999999999" is out of range)",
       0},
      {"3w", "", 3 * 604800},
      {"w2w", "", 2 * 604800},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.duration);
    // A new name per case, b1 to b6, so that an "already exists" error cannot stand in for the one
    // expected.
    const std::string bucket = "b" + std::to_string(++n);
    // Cleared so that front() is the first line of this call and not of an earlier case.
    log.Clear();
    auto added = storage->AddRetentionPolicy(bucket, c.duration);
    // The trace line is expected for refused durations too, so it says that a policy was asked
    // for, not that it was created.
    EXPECT_EQ(log.Lines().front(),
              "trace Adding retention policy " + bucket + " dur=" + c.duration);
    if (c.error.empty()) {
      ASSERT_TRUE(added.has_value()) << added.error().Text();
      // at() throws when the bucket is missing, which GoogleTest reports as a failure of the test.
      EXPECT_EQ(server.Buckets(org).at(bucket), c.seconds);
    } else {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().Text(), c.error);
      EXPECT_FALSE(server.Buckets(org).contains(bucket)) << "nothing is created";
    }
  }

  // Without the organisation the lookup fails and nothing is created.
  auto orphan = NewInfluxV2Storage(server.Url(), server.Token(), "no_such_org", "raw");
  auto added = orphan->AddRetentionPolicy("gen_raw", "2w");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), R"(organization name "no_such_org" not found)");
}

// The organisation is deliberately not created: these calls have to work without one, and the
// empty server at the end shows that none was made.
TEST_F(InfluxV2Test, OperationsThatOnlyLogOrAnswer) {
  LogCapture log;
  EXPECT_TRUE(storage->AddCQ("raw_to_day", "gen_raw", "gen_day", "1m").has_value());
  EXPECT_TRUE(storage->DeleteCQ("raw_to_day").has_value());
  EXPECT_TRUE(storage->DeleteMeasurement("m1").has_value());
  EXPECT_TRUE(storage->DropDB(org).has_value());
  EXPECT_TRUE(storage->UpdateRetentionPolicy("gen_raw", "4w").has_value());
  EXPECT_TRUE(storage->DeleteRetentionPolicy("gen_raw").has_value());
  // Six calls but three lines: DropDB and the two retention policy calls succeed without logging.
  // The two spaces after "CQ" are part of the text.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "trace Adding retention policy CQ raw_to_day from gen_raw to gen_day every 1m",
                "info Deleting CQ  raw_to_day", "info Deleting measurement m1"}));

  auto query = storage->RunQuery("SELECT * FROM m");
  // Neither a value nor an error is set. A caller that tests Err alone must not go on to read
  // Value.
  EXPECT_FALSE(query.Value.has_value());
  EXPECT_FALSE(query.Err.has_value());
  // Unlike RunQuery, the two data point calls fail openly, with a kind that callers can tell apart
  // from a server's error.
  auto data = storage->GetDataPoints({.fieldName = "value",
                                      .measurementName = "m",
                                      .relativeTime = "1h",
                                      .groupByTime = "1m",
                                      .dataFunction = "mean"});
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().Text(), "not implemented");
  EXPECT_EQ(brix::ErrorKindName(data.error().Kind()), "NotSupported");
  auto energy = storage->GetEnergyDataPoints({.relativeTime = "1d", .groupByTime = "1h"});
  ASSERT_FALSE(energy.has_value());
  EXPECT_EQ(energy.error().Text(), "not implemented");
  EXPECT_EQ(brix::ErrorKindName(energy.error().Kind()), "NotSupported");
  for (auto list : {storage->GetDbMeasurements(), storage->GetDbRetentionPolicies()}) {
    ASSERT_TRUE(list.Value.has_value()) << "an empty list, not an absent one";
    EXPECT_TRUE(list.Value->empty());
    EXPECT_FALSE(list.Err.has_value());
  }
  EXPECT_TRUE(server.Organizations().empty()) << "nothing reached the server";
}

TEST_F(InfluxV2Test, BatchGoesInOneRequestWithEveryFieldKindAndPrecision) {
  InitSimple();
  // Gives 1700000001500250007 ns, with digits in the milli-, micro- and nanosecond places, so
  // every cut made by a coarser precision is visible.
  const brix::TimePoint t = Seconds(1700000000) + 1500ms + 250us + 7ns;
  ASSERT_TRUE(storage
                  ->WriteDataPoints(Batch(
                      "gen_raw", {MakePoint("power", {{"dev_id", "17"}, {"dir", "import"}},
                                            {{"value", 1200.5},
                                             {"count", std::int64_t{-42}},
                                             {"unit", std::string("W")},
                                             {"ok", true}},
                                            t),
                                  MakePoint("power", {{"dev_id", "18"}}, {{"value", 1e-7}}, t)}))
                  .has_value());
  // Two points, one request. The count has to be read before the precision cases below add their
  // own.
  EXPECT_EQ(server.WriteRequests(), 1u);
  EXPECT_EQ(
      Describe(server.Points(org, "gen_raw")),
      (std::vector<std::string>{
          "power,dev_id=17,dir=import count=-42 ok=true unit=W value=1200.5 1700000001500250007",
          "power,dev_id=18 value=1e-07 1700000001500250007"}));

  // An empty precision keeps the nanoseconds, and "u" and "us" mean the same. With "m" the stored
  // time is cut to whole seconds, 1700000001, exactly as with "s".
  const struct {
    std::string precision;
    std::int64_t storedNs;
  } kCases[] = {{"", 1700000001500250007},   {"u", 1700000001500250000},
                {"us", 1700000001500250000}, {"ms", 1700000001500000000},
                {"s", 1700000001000000000},  {"m", 1700000001000000000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.precision);
    ASSERT_TRUE(
        storage
            ->WriteDataPoints(Batch(
                "gen_default", {MakePoint("p" + c.precision, {}, {{"v", 1.0}}, t)}, c.precision))
            .has_value());
    // Without this flag the loop would pass silently if the point had not been stored at all.
    bool found = false;
    for (const LinePoint& p : server.Points(org, "gen_default")) {
      if (p.measurement == "p" + c.precision) {
        found = true;
        EXPECT_EQ(p.timeNs, c.storedNs);
      }
    }
    EXPECT_TRUE(found);
  }
  EXPECT_TRUE(storage->WriteDataPoints(Batch("gen_default", {})).has_value());
  // One request for the first batch and one for each of the six cases, 7 in all; the empty batch
  // above still reports success.
  EXPECT_EQ(server.WriteRequests(), 1u + std::size(kCases)) << "an empty batch sends nothing";
}

TEST_F(InfluxV2Test, RefusedBatchGivesThePerPointResult) {
  InitSimple();
  const brix::TimePoint t = Seconds(1700000000);
  // Makes "value" a float in this bucket, which is what the integer in the next batch conflicts
  // with.
  ASSERT_TRUE(
      storage->WriteDataPoints(Batch("gen_default", {MakePoint("m", {}, {{"value", 1.5}}, t)}))
          .has_value());
  const std::string conflict =
      R"(failure writing points to database: partial write: field type conflict: input field "value" on )"
      R"(measurement "m" is type integer, already exists as type float dropped=1)";

  // Three points, the second of which the server refuses: its error alone; first and third stored.
  const std::size_t before = server.WriteRequests();
  // The three points share measurement and time; the tag n keeps them apart, so the stored list
  // shows which of them got through.
  auto written = storage->WriteDataPoints(
      Batch("gen_default", {MakePoint("m", {{"n", "1"}}, {{"value", 2.5}}, t),
                            MakePoint("m", {{"n", "2"}}, {{"value", std::int64_t{3}}}, t),
                            MakePoint("m", {{"n", "3"}}, {{"value", 4.5}}, t)}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), conflict);
  EXPECT_EQ(server.WriteRequests() - before, 4u) << "the batch, then each point";
  // The refused point n=2 is missing and its neighbours appear once each. The write reports an
  // error although part of the batch is stored, so a caller that sends the whole batch again
  // repeats points the server already has.
  EXPECT_EQ(Describe(server.Points(org, "gen_default")),
            (std::vector<std::string>{"m value=1.5 1700000000000000000",
                                      "m,n=1 value=2.5 1700000000000000000",
                                      "m,n=3 value=4.5 1700000000000000000"}));

  // No point can be written: every point's error, one per line.
  written = storage->WriteDataPoints(Batch(
      "gen_nope",
      {MakePoint("m", {}, {{"value", 1.0}}, t), MakePoint("m", {{"n", "2"}}, {{"value", 1.0}}, t),
       MakePoint("m", {{"n", "3"}}, {{"value", 1.0}}, t)}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(),
            "bucket \"gen_nope\" not found\nbucket \"gen_nope\" not found\nbucket \"gen_nope\" not "
            "found");

  // A refusal that the single requests do not repeat: every point is written.
  server.FailNext(1, 503, "unavailable", "service unavailable");
  ASSERT_TRUE(storage
                  ->WriteDataPoints(Batch("gen_raw", {MakePoint("x", {}, {{"v", 1.0}}, t),
                                                      MakePoint("x", {}, {{"v", 2.0}}, t + 1s)}))
                  .has_value());
  // Nothing was stored in gen_raw before, so 2 means both points, without the failed request
  // having left anything.
  EXPECT_EQ(server.Points(org, "gen_raw").size(), 2u);

  // A single point's refusal is its error, without a second request.
  server.FailNext(1, 500, "internal error", "disk on fire");
  const std::size_t single = server.WriteRequests();
  written = storage->WriteDataPoints(Batch("gen_raw", {MakePoint("x", {}, {{"v", 3.0}}, t)}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "disk on fire");
  // Sending a lone point again by itself would repeat the same request, so the first answer is
  // final.
  EXPECT_EQ(server.WriteRequests() - single, 1u);
}

// Each way the server refuses a write, with its text unchanged and the kind the collection
// process decides by. A missing bucket is retried like a 1.x server's missing database.
TEST_F(InfluxV2Test, EachRefusalComesWithItsKind) {
  using enum brix::ErrorKind;
  InitSimple();
  const brix::TimePoint t = Seconds(1700000000);
  // Stored first to make "value" a float, then reused as the acceptable point in the cases where
  // the server is told to fail.
  const Point stored = MakePoint("m", {}, {{"value", 1.5}}, t);
  ASSERT_TRUE(storage->WriteDataPoints(Batch("gen_default", {stored})).has_value());
  // Its own tag puts it in another series; the field type conflict applies to the measurement as a
  // whole.
  const Point conflicting = MakePoint("m", {{"n", "2"}}, {{"value", std::int64_t{3}}}, t);
  const std::string conflict =
      R"(failure writing points to database: partial write: field type conflict: input field "value" on )"
      R"(measurement "m" is type integer, already exists as type float dropped=1)";
  const struct {
    const char* name;
    int failStatus;  // 0: the server answers for itself; else it fails with the error's first line
    std::vector<Point> points;
    std::string error;
    brix::ErrorKind kind;
    // The default lets the other cases leave the bucket out. It stands last because aggregate
    // initialisation fills the members in order.
    std::string bucket = "gen_default";
  } kCases[] = {
      {"field type conflict", 0, {conflicting}, conflict, FieldTypeConflict},
      {"parse error", 400, {stored}, "unable to parse 'm value=': missing field", Unparsable},
      {"missing bucket", 0, {stored}, R"(bucket "gen_nope" not found)", Other, "gen_nope"},
      {"forbidden", 403, {stored}, "insufficient permissions for write", Unauthorized},
      {"unavailable", 503, {stored}, "service unavailable", Other},
      // Two points: the first fails for a passing reason, the second for its content. The joined
      // error keeps the refusal, which the collection process drops at once.
      {"joined", 503, {stored, conflicting}, "service unavailable\n" + conflict, FieldTypeConflict},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The batch request and, for two points, the first point's own request fail.
    if (c.failStatus != 0) {
      // The number of prepared failures equals the number of points, and each case must use up its
      // own, or the rest would hit the next case. For "joined" that is two: the batch and the
      // first point fail with 503, and the second point gets the server's own conflict. Without a
      // newline find returns npos and substr gives the whole text.
      server.FailNext(c.points.size(), c.failStatus, "refused",
                      c.error.substr(0, c.error.find('\n')));
    }
    auto written = storage->WriteDataPoints(Batch(c.bucket, c.points));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().Text(), c.error);
    // In the joined case the first line alone would be Other, and the kind still has to be
    // FieldTypeConflict: the refusal decides, not the position of its line.
    EXPECT_EQ(brix::ErrorKindName(written.error().Kind()), brix::ErrorKindName(c.kind));
  }
}

TEST_F(InfluxV2Test, TheTokenIsChecked) {
  // The organisation and buckets are created with the right token, so the wrong token is the one
  // reason left for a refusal.
  InitSimple();
  auto intruder = NewInfluxV2Storage(server.Url(), "wrong", org, "raw");
  auto created = intruder->InitDB("intruder_org");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(), "unauthorized access");
  EXPECT_EQ(brix::ErrorKindName(created.error().Kind()), "Unauthorized");
  auto written = intruder->WriteDataPoints(
      Batch("gen_raw", {MakePoint("m", {}, {{"v", 1.0}}, Seconds(1700000000))}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "unauthorized access");
  EXPECT_EQ(brix::ErrorKindName(written.error().Kind()), "Unauthorized");
  // A refusal must also leave no trace: no point stored and no second organisation created.
  EXPECT_TRUE(server.Points(org, "gen_raw").empty());
  EXPECT_EQ(server.Organizations(), std::vector<std::string>{org});
}

TEST_F(InfluxV2Test, CloseDropsTheConnectionAndLaterCallsReconnect) {
  InitSimple();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(storage
                    ->WriteDataPoints(Batch(
                        "gen_raw", {MakePoint("m", {}, {{"v", 1.0}}, Seconds(1700000000 + i))}))
                    .has_value());
    storage->Close();
  }
  EXPECT_EQ(server.Points(org, "gen_raw").size(), 3u);
}

// The loopback fake gets plain writes unless compression is forced on; compressed or plain, the
// same points are stored.
TEST_F(InfluxV2Test, WritesAreCompressedOnlyWhenForcedOnForThisLoopbackServer) {
  InitSimple();
  const struct {
    const char* name;
    WriteCompression mode;
    const char* encoding;
  } kCases[] = {{"automatic", WriteCompression::Automatic, ""},
                {"plain", WriteCompression::Plain, ""},
                {"gzip", WriteCompression::Gzip, "gzip"}};
  // Grows with the loop because the server keeps the encodings of all writes it has received.
  // Comparing the whole list also shows that each batch took exactly one request.
  std::vector<std::string> encodings;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto writer = NewInfluxV2Storage(server.Url(), server.Token(), org, "raw", 30s, c.mode);
    std::vector<Point> points;
    for (int i = 0; i < 100; ++i) {
      // Device and second together are unique: i = 37 gives device 7 at +3 s. The mode tag keeps
      // the three writers from overwriting each other's points.
      points.push_back(MakePoint(
          "electricity_meter_power", {{"dev_id", std::to_string(i % 10)}, {"mode", c.name}},
          {{"value", 1000.0 + i}, {"unit", std::string("W")}}, Seconds(1700000000 + i / 10)));
    }
    ASSERT_TRUE(writer->WriteDataPoints(Batch("gen_raw", points)).has_value());
    encodings.push_back(c.encoding);
    EXPECT_EQ(server.WriteEncodings(), encodings);
  }
  // Each mode stored the same 100 points under its own tag.
  std::map<std::string, std::vector<std::string>> byMode;
  // Taken by value because the mode tag is removed below. Without that the descriptions would
  // differ between the modes by that tag alone.
  for (LinePoint p : server.Points(org, "gen_raw")) {
    const std::string mode = p.tags.at("mode");
    p.tags.erase("mode");
    byMode[mode].push_back(Describe(p));
  }
  // Checked before the comparisons, which would also hold between empty lists.
  ASSERT_EQ(byMode["plain"].size(), 100u);
  EXPECT_EQ(byMode["automatic"], byMode["plain"]);
  EXPECT_EQ(byMode["gzip"], byMode["plain"]);
}

// A store that refuses the compressed body gets the batch again at once, plain, within the same
// write; the connection remembers and sends the next batch plain straight away.
TEST_F(InfluxV2Test, AStoreThatRefusesGzipGetsTheBatchPlainAndOnlyPlainFromThenOn) {
  InitSimple();
  const struct {
    int status;
    const char* code;
    const char* message;
  } kCases[] = {{415, "unsupported media type", "Content-Encoding gzip is not supported"},
                {400, "invalid", "unsupported content encoding: gzip"}};
  // Runs on through both cases, since they write to the same bucket of the same server.
  std::size_t stored = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    server.RefuseGzip(c.status, c.code, c.message);
    // A new writer per case: the decision to send plain is remembered by the storage, and one
    // reused from the first case would not try gzip again.
    auto writer =
        NewInfluxV2Storage(server.Url(), server.Token(), org, "raw", 30s, WriteCompression::Gzip);
    const std::size_t before = server.WriteEncodings().size();
    // Returns the encodings of this case's writes alone. The list is copied once so that both
    // iterators belong to the same vector.
    auto sent = [&] {
      auto all = server.WriteEncodings();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    LogCapture log;
    // Status 415 gives +4150 s and 400 gives +4000 s, so the points of the two cases have
    // different times and add up.
    const auto at = Seconds(1700000000 + 10 * c.status);
    ASSERT_TRUE(
        writer
            ->WriteDataPoints(Batch("gen_raw", {MakePoint("m", {{"n", "1"}}, {{"v", 1.0}}, at),
                                                MakePoint("m", {{"n", "2"}}, {{"v", 2.0}}, at)}))
            .has_value());
    // One write call, two requests: the compressed one and its plain repetition. The caller sees a
    // plain success.
    EXPECT_EQ(sent(), (std::vector<std::string>{"gzip", ""}));
    // The refused request must not have stored anything extra, so the batch counts once.
    stored += 2;
    EXPECT_EQ(server.Points(org, "gen_raw").size(), stored);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{fmt::format(
                               "warning <storage> The store at 127.0.0.1 refuses gzip-compressed "
                               "writes (status {}), writing them uncompressed from now on",
                               c.status)});

    ASSERT_TRUE(
        writer->WriteDataPoints(Batch("gen_raw", {MakePoint("m", {{"n", "3"}}, {{"v", 3.0}}, at)}))
            .has_value());
    // The list still starts with the first gzip attempt; the new batch adds a single plain entry.
    EXPECT_EQ(sent(), (std::vector<std::string>{"gzip", "", ""})) << "no second gzip attempt";
    stored += 1;
    EXPECT_EQ(server.Points(org, "gen_raw").size(), stored);
    EXPECT_EQ(log.Lines().size(), 1u) << "the refusal is logged once";
  }
}

// Other refusals of a compressed write are the server's answer to its content: the error goes
// back as it is, nothing is resent plain, and the connection goes on compressing.
TEST_F(InfluxV2Test, OtherRefusalsOfACompressedWriteAreNoRefusalOfTheEncoding) {
  InitSimple();
  auto writer =
      NewInfluxV2Storage(server.Url(), server.Token(), org, "raw", 30s, WriteCompression::Gzip);
  // Status 400 and code "invalid" are the same as in a refusal of gzip above, and the message even
  // mentions gzip. The wording of the message is what tells the two apart.
  server.FailNext(1, 400, "invalid", "gzip: invalid header");
  LogCapture log;
  auto written =
      writer->WriteDataPoints(Batch("gen_raw", {MakePoint("m", {}, {{"v", 1.0}}, Seconds(1))}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "gzip: invalid header");
  // The prepared failure is used up, so the same point now succeeds, and the encodings below show
  // that it was compressed again.
  ASSERT_TRUE(
      writer->WriteDataPoints(Batch("gen_raw", {MakePoint("m", {}, {{"v", 1.0}}, Seconds(1))}))
          .has_value());
  EXPECT_EQ(server.WriteEncodings(), (std::vector<std::string>{"gzip", "gzip"}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(InfluxV2UnreachableTest, NoAnswerIsOneErrorWithoutPerPointRequests) {
  // A port that accepts connections and never answers, and one where nothing listens.
  const skelmor::testing::SilentPort silent;
  const int silentPort = silent.Port();
  const int closedPort = skelmor::testing::FreeLoopbackPort();

  // 50 points at 300 ms each would take 15 s if they were tried singly, three times the limit
  // checked below.
  std::vector<Point> points;
  for (int i = 0; i < 50; ++i)
    points.push_back(MakePoint("m", {}, {{"v", 1.0 * i}}, Seconds(1700000000 + i)));
  for (int port : {silentPort, closedPort}) {
    SCOPED_TRACE(port);
    auto storage = NewInfluxV2Storage(fmt::format("http://127.0.0.1:{}", port), "s3cret-t0ken",
                                      "org", "raw", 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto written =
        storage->WriteDataPoints(PointBatch{.RetentionPolicy = "gen_raw", .Points = points});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "not one timeout per point";
    ASSERT_FALSE(written.has_value());
    // Errors of single points are joined by line breaks, so a text without one shows that no such
    // list was built.
    EXPECT_EQ(written.error().Text().find('\n'), std::string::npos) << written.error().Text();
    EXPECT_EQ(written.error().Text().find("s3cret"), std::string::npos);
    EXPECT_EQ(brix::ErrorKindName(written.error().Kind()), "Unreachable");
    // The same kind is expected outside the write path, so callers can treat an absent server
    // alike in both.
    auto created = storage->InitDB("org");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(brix::ErrorKindName(created.error().Kind()), "Unreachable");
    if (port == silentPort) {
      EXPECT_TRUE(written.error().Text().starts_with("Operation timed out after "))
          << written.error().Text();
    }
  }
}

TEST(InfluxV2AddressTest, AnUnusableAddressFailsEveryCall) {
  // Construction gives no error for a bad address; the storage is usable as an object and hands
  // the error back from its calls. The 1.x storage refuses such an address when it is made.
  auto storage = NewInfluxV2Storage("ftp://127.0.0.1:8086", "t", "org", "raw");
  EXPECT_EQ(storage->InitDB("org").error().Text(), "unsupported protocol scheme: ftp");
  EXPECT_EQ(brix::ErrorKindName(storage->InitDB("org").error().Kind()), "InvalidInput");
  EXPECT_EQ(storage->AddRetentionPolicy("gen_raw", "2w").error().Text(),
            "unsupported protocol scheme: ftp");
  EXPECT_EQ(
      storage->WriteDataPoints(PointBatch{.Points = {MakePoint("m", {}, {{"v", 1.0}}, Seconds(1))}})
          .error()
          .Text(),
      "unsupported protocol scheme: ftp");
  // Close has to be harmless on a storage that could not connect to anything.
  storage->Close();
}

}  // namespace
}  // namespace skelmor::storage::testing
