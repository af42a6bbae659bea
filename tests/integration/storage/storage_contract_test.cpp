// One contract over every storage back end: a real influxd 1.6, the fake InfluxDB 2.x server and
// a CSV directory; the two InfluxDB back ends once with plain and once with gzip-compressed
// writes. What is written comes back (through a query, the fake's record or the files),
// hostile tag and field values survive byte for byte, and a failing back end's error reaches the
// caller of WriteDataPoints.
//
// The contract is what all three keep: the measurement name, the time in seconds, the tags the
// CSV files have columns for, the field "value" and the text field "unit".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "storage/csv/csv_storage.hpp"
#include "storage/influxdb_v2/influx_v2_storage.hpp"
#include "storage/influxql.hpp"
#include "storage_fixture.hpp"
#include "support/csv_reader.hpp"
#include "support/fake_influxdb_v2.hpp"

namespace skelmor::storage::testing {
namespace {

// The initialiser runs before main, so the environment is registered before the tests start, as
// GoogleTest requires. GoogleTest takes ownership of the object; the pointer exists just to give
// the call a place to run.
[[maybe_unused]] auto* const kInfluxdb =
    ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

namespace fs = std::filesystem;
namespace st = skelmor::testing;

// The tags of the CSV columns.
const std::string kTagKeys[] = {"dev_id",  "dev_type", "dir",  "location_id",
                                "service", "src",      "topic"};

// A point as every back end gives it back. Numbers, integers and booleans compare by their
// value, whatever form the back end keeps them in.
struct StoredRow {
  // The order of the members is the sort order: measurement, then seconds, tags, value and unit.
  // Expected and stored rows are sorted by it before they are compared, so the order in which a
  // back end returns points does not matter.
  std::string measurement;
  std::int64_t seconds = 0;
  std::map<std::string, std::string> tags;
  std::string value;
  std::string unit;
  auto operator<=>(const StoredRow&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StoredRow. The {:?} format escapes quotes and control characters, which makes a stray tab or
// newline visible in a failure message.
void PrintTo(const StoredRow& r, std::ostream* os) {
  std::string tags;
  for (const auto& [k, v] : r.tags) tags += fmt::format(" {}={:?}", k, v);
  *os << fmt::format("{{{:?} {}{} value={:?} unit={:?}}}", r.measurement, r.seconds, tags, r.value,
                     r.unit);
}

// Gives the shortest text that reads back as the same double, so different spellings of one number
// end up equal.
std::string numberText(double value) { return fmt::format("{}", value); }

// A number's text in the common form; other texts unchanged.
std::string normalisedNumber(const std::string& text) {
  // For an empty text strtod consumes nothing and end equals the end of the text, so without this
  // return a missing value would turn into the number 0.
  if (text.empty()) return text;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The text counts as a number only if strtod consumed it to the last character. "-1e-05" and
  // "-0.00001" become the same text, while "smoke detected" stops at its first character and is
  // returned unchanged.
  return end == text.c_str() + text.size() ? numberText(number) : text;
}

std::string valueText(const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* integer = std::get_if<std::int64_t>(&value))
    return numberText(static_cast<double>(*integer));
  return numberText(std::get<double>(value));
}

// Reduces a point to what the contract covers: tags outside kTagKeys and fields other than "value"
// and "unit" are dropped. A missing field leaves an empty string, just as it does in the rows read
// back.
StoredRow expectedRow(const Point& p) {
  StoredRow row{
      .measurement = p.Name(),
      .seconds = std::chrono::floor<std::chrono::seconds>(p.Time().time_since_epoch()).count()};
  for (const std::string& key : kTagKeys) {
    if (auto found = p.Tags().find(key); found != p.Tags().end()) row.tags[key] = found->second;
  }
  if (auto found = p.Fields().find("value"); found != p.Fields().end())
    row.value = valueText(found->second);
  // The unit has to be a text field; std::get throws for any other type.
  if (auto found = p.Fields().find("unit"); found != p.Fields().end())
    row.unit = std::get<std::string>(found->second);
  return row;
}

// StorageContractTest makes one of these per test and calls Prepared before anything else. Break
// comes last, because the back end does not recover from it.
class Backend {
 public:
  virtual ~Backend() = default;
  // A storage ready for writes, as a process with database initialisation has it.
  virtual std::unique_ptr<DataStorage> Prepared() = 0;
  // What the back end holds in "gen_raw" and "gen_default" together, sorted.
  virtual std::vector<StoredRow> Stored() = 0;
  // Makes the back end fail from now on; returns a text the write error must contain.
  virtual std::string Break(DataStorage& storage) = 0;
};

class InfluxV1Backend final : public Backend {
 public:
  explicit InfluxV1Backend(WriteCompression compression) : compression_(compression) {}
  std::unique_ptr<DataStorage> Prepared() override {
    // The database name depends on the running test alone, so points left by an earlier run under
    // that name would show up in Stored. The result of the drop is ignored because it is mere
    // cleanup and there may be nothing to drop.
    auto storage = NewStorage(db_, "raw", compression_);
    (void)storage->DropDB(db_);
    EXPECT_TRUE(storage->InitDB(db_).has_value());
    storage->InitSimpleBuckets();
    // Reading and dropping go through a second storage with the default compression setting, so
    // the storage handed to the test is used for its writes and this object can still clean up
    // after that one is gone.
    reader_ = NewStorage(db_);
    return storage;
  }
  std::vector<StoredRow> Stored() override {
    std::vector<StoredRow> rows;
    // One measurement at a time: a query over several mixes up a field of different types.
    const std::vector<std::string> measurements =
        reader_->GetDbMeasurements().Value.value_or(std::vector<std::string>{});
    // Each measurement is asked for in both policies. Where a policy does not hold it, the answer
    // has no series and adds no rows. The name is quoted because the hostile test puts quotes,
    // backslashes and spaces into it.
    for (std::string_view policy : {"gen_raw", "gen_default"}) {
      for (const std::string& measurement : measurements) {
        QueryResponse answer = Query(*reader_, fmt::format(R"(SELECT * FROM "{}".{})", policy,
                                                           QuoteIdentifier(measurement)));
        // Query returns an empty response after it has reported an error, so the first result must
        // not be touched unchecked.
        if (answer.Results.empty()) continue;
        for (const QuerySeries& series : answer.Results[0].Series) {
          for (const auto& values : series.Values)
            rows.push_back(rowOf(series.Name, series.Columns, values));
        }
      }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The database is dropped through the reader, behind the back of the storage under test, whose
  // next write then gets the server's "database not found".
  std::string Break(DataStorage&) override {
    EXPECT_TRUE(reader_->DropDB(db_).has_value());
    return "database not found";
  }
  // The reader is null if Prepared did not get as far as creating it. The result is ignored
  // because Break may already have dropped the database.
  ~InfluxV1Backend() override {
    if (reader_) (void)reader_->DropDB(db_);
  }

 private:
  // A null or any other kind of value becomes an empty text, which is also how expectedRow shows a
  // missing field.
  static std::string text(const QueryValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<RawJson>(&v)) return normalisedNumber(n->text);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    return {};
  }
  static StoredRow rowOf(const std::string& name, const std::vector<std::string>& columns,
                         const std::vector<QueryValue>& values) {
    StoredRow row{.measurement = name};
    // SELECT * returns time, fields and tags as columns side by side, so each column is sorted
    // into the row by its name. Columns outside the contract are skipped.
    for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
      const std::string& column = columns[i];
      if (column == "time") {
        // The time is expected as a bare number and is taken as seconds. If the server sent it as
        // a quoted date, std::get would throw.
        row.seconds = std::stoll(std::get<RawJson>(values[i]).text);
      } else if (column == "value") {
        row.value = text(values[i]);
      } else if (column == "unit") {
        row.unit = text(values[i]);
      } else if (std::find(std::begin(kTagKeys), std::end(kTagKeys), column) !=
                     std::end(kTagKeys) &&
                 std::holds_alternative<std::string>(values[i])) {
        // A column is null for a point that lacks a tag other points of the measurement have. Such
        // a tag is left out of the map, as in expectedRow, rather than stored as empty.
        row.tags[column] = std::get<std::string>(values[i]);
      }
    }
    return row;
  }

  const WriteCompression compression_;
  // Taken from the running test, so the back end must be constructed while a test runs; outside
  // one GoogleTest has no current test info.
  const std::string db_ = TestDbName();
  std::unique_ptr<InfluxV1Storage> reader_;
};

class InfluxV2Backend final : public Backend {
 public:
  explicit InfluxV2Backend(WriteCompression compression) : compression_(compression) {
    server_.Start();
  }
  std::unique_ptr<DataStorage> Prepared() override {
    auto storage = NewInfluxV2Storage(server_.Url(), server_.Token(), kOrg, "raw",
                                      std::chrono::seconds(30), compression_);
    EXPECT_TRUE(storage->InitDB(kOrg).has_value());
    storage->InitSimpleBuckets();
    return storage;
  }
  std::vector<StoredRow> Stored() override {
    std::vector<StoredRow> rows;
    for (std::string_view bucket : {"gen_raw", "gen_default"}) {
      for (const st::LinePoint& p : server_.Points(kOrg, bucket)) {
        // The integer division cuts off the fraction: 1'500'000'000 ns gives 1 second. This
        // matches the floor in expectedRow for times from 1970 on.
        StoredRow row{.measurement = p.measurement, .seconds = p.timeNs / 1'000'000'000};
        for (const std::string& key : kTagKeys) {
          if (auto found = p.tags.find(key); found != p.tags.end()) row.tags[key] = found->second;
        }
        if (auto found = p.fields.find("value"); found != p.fields.end())
          row.value = text(found->second);
        if (auto found = p.fields.find("unit"); found != p.fields.end())
          row.unit = text(found->second);
        rows.push_back(std::move(row));
      }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::string Break(DataStorage&) override {
    // The count is far above the number of requests a test makes, so a repeated attempt meets the
    // same error instead of succeeding. The message is the text the caller must find.
    server_.FailNext(1'000'000, 500, "internal error", "the disk is full");
    return "the disk is full";
  }

 private:
  // Signed, unsigned and floating-point values all pass through numberText, so the type a number
  // was written with does not affect the comparison.
  static std::string text(const st::LineFieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (const auto* i = std::get_if<std::int64_t>(&v)) return numberText(static_cast<double>(*i));
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return numberText(static_cast<double>(*u));
    return numberText(std::get<double>(v));
  }

  // The batches name TestDbName() as their database, yet the points are looked up under this
  // organisation, the one given to the storage.
  static constexpr std::string_view kOrg = "contract_org";
  const WriteCompression compression_;
  st::FakeInfluxdbV2 server_;
};

class CsvBackend final : public Backend {
 public:
  std::unique_ptr<DataStorage> Prepared() override {
    fs::create_directories(path_);
    auto storage = NewCsvStorage(path_.string());
    EXPECT_TRUE(storage->InitDefaultBuckets().has_value());
    return storage;
  }
  std::vector<StoredRow> Stored() override {
    std::vector<StoredRow> rows;
    // Reads the records below the whole directory, so both policies arrive together, as Stored
    // promises.
    for (const st::CsvRow& r : st::ReadCsvRecords(path_)) {
      EXPECT_EQ(r.size(), 11u);
      // EXPECT_EQ does not end the function, so a malformed record is skipped here before the
      // fixed indexes below reach past its end.
      if (r.size() != 11u) continue;
      // The 11 columns are the measurement, the seconds, seven tags at indexes 2 to 8 in the order
      // of kTagKeys, then value and unit.
      StoredRow row{.measurement = r[0], .seconds = std::stoll(r[1]), .value = r[9], .unit = r[10]};
      for (std::size_t i = 0; i < std::size(kTagKeys); ++i) {
        // An empty cell stands for an absent tag. For i = 6 this reads column 8, "topic".
        if (!r[2 + i].empty()) row.tags[kTagKeys[i]] = r[2 + i];
      }
      // The files keep no types: a number is known by its text.
      if (row.value != "true" && row.value != "false") row.value = normalisedNumber(row.value);
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::string Break(DataStorage&) override {
    fs::remove_all(path_);
    return "was removed";
  }

 private:
  // Has to be declared before path_, which is initialised from it. The storage gets a
  // subdirectory, so Break can remove that while the temporary directory itself stays.
  st::TempDir dir_{"skelmor-contract"};
  const fs::path path_ = dir_.Path() / "csv";
};

struct BackendCase {
  std::string name;
  // A factory instead of a finished object: the parameters are built when the suite is registered,
  // but a back end needs a running test for its database name.
  std::function<std::unique_ptr<Backend>()> make;
};

// Without this GoogleTest would print the parameter as raw bytes.
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class StorageContractTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    backend = GetParam().make();
    storage = backend->Prepared();
  }

  // Writes one batch per policy; returns the rows the back end must give back.
  std::vector<StoredRow> write(std::vector<Point> raw, std::vector<Point> others = {}) {
    std::vector<StoredRow> expected;
    // The pairs hold pointers, so the batches are not copied and can still be moved from, although
    // the elements of a braced list are const.
    for (auto& [policy, points] : {std::pair{"gen_raw", &raw}, std::pair{"gen_default", &others}}) {
      if (points->empty()) continue;
      // The expected rows must be taken before the points are moved into the batch below.
      for (const Point& p : *points) expected.push_back(expectedRow(p));
      auto written = storage->WriteDataPoints(PointBatch{
          .Database = TestDbName(), .RetentionPolicy = policy, .Points = std::move(*points)});
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(written.has_value()) << written.error().Text();
    }
    std::sort(expected.begin(), expected.end());
    return expected;
  }

  // Cut to whole seconds because that is the precision the contract compares.
  const brix::TimePoint hourAgo = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() - std::chrono::hours(1));
  // Declared before storage so that it is destroyed after it: the server or directory outlives the
  // storage that uses it.
  std::unique_ptr<Backend> backend;
  std::unique_ptr<DataStorage> storage;
};

TEST_P(StorageContractTest, WrittenPointsComeBack) {
  auto expected = write(
      {MakePoint("electricity_meter_power",
                 {{"dev_id", "12"},
                  {"dev_type", "meter.main_elec"},
                  {"dir", "import"},
                  {"location_id", "3"},
                  {"service", "meter_elec"},
                  {"src", "zw"},
                  {"topic", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:12_0"}},
                 {{"value", 1234.5}, {"unit", std::string("W")}}, hourAgo),
       MakePoint("electricity_meter_energy", {{"dev_id", "12"}},
                 {{"value", 1e6}, {"unit", std::string("kWh")}}, hourAgo + std::chrono::seconds(1)),
       MakePoint("sensor_temp.evt.sensor.report", {{"dev_id", "7"}}, {{"value", -0.00001}},
                 hourAgo)},
      {MakePoint("thermostat.evt.setpoint.report", {{"dev_id", "8"}, {"location_id", "2"}},
                 {{"value", std::int64_t{21}}, {"unit", std::string("C")}}, hourAgo),
       MakePoint("sensor_presence.evt.presence.report", {{"dev_id", "9"}}, {{"value", true}},
                 hourAgo),
       MakePoint("alarm.evt.alarm.report", {{"dev_id", "10"}},
                 {{"value", std::string("smoke detected")}}, hourAgo)});
  EXPECT_EQ(backend->Stored(), expected);
}

TEST_P(StorageContractTest, ABatchOfAThousandPointsComesBack) {
  std::vector<Point> points;
  // Device and second together are unique, so no point overwrites another of the same series: i =
  // 41 is device 1 in second 1, and the 1000 points fill 25 seconds for 40 devices. Steps of 0.25
  // are exact in a double; the last value is 1249.75.
  for (int i = 0; i < 1000; ++i) {
    points.push_back(MakePoint("electricity_meter_power", {{"dev_id", std::to_string(i % 40)}},
                               {{"value", 1000.0 + i * 0.25}, {"unit", std::string("W")}},
                               hourAgo + std::chrono::seconds(i / 40)));
  }
  EXPECT_EQ(backend->Stored(), write(std::move(points)));
}

TEST_P(StorageContractTest, HostileValuesSurviveByteForByte) {
  // The texts contain separators, quotes and escapes of line protocol and CSV, alone and in forms
  // that look like another tag or field if they are not escaped.
  const std::string kTexts[] = {"com,ma",        "q\"uo'te",
                                "sp ace",        "eq=uals",
                                "c:\\dir\\file", "\\.",
                                " leading",      "trailing ",
                                "\ttab",         "a=\"b\",c=1i",
                                "x f=1 0",       ",t=x",
                                "#hash",         "\xC3\xA9t\xC3\xA9 \xE2\x98\x83",
                                "semi;colon",    "\xC2\xA0nbsp"};
  std::vector<Point> points;
  int n = 0;
  for (const std::string& text : kTexts) {
    const brix::TimePoint at = hourAgo + std::chrono::seconds(++n);
    // The "m" keeps "#hash" from opening a line, where line protocol would read a comment. The
    // newline is added to the field value alone, since line protocol has no way to carry one in a
    // measurement or tag.
    points.push_back(MakePoint("m" + text, {{"dev_id", text}, {"topic", text}},
                               {{"value", text + "\nsecond line \"quoted\"\\"}, {"unit", text}},
                               at));
  }
  EXPECT_EQ(backend->Stored(), write(std::move(points)));
}

TEST_P(StorageContractTest, AFailingBackEndsErrorReachesTheCaller) {
  // Shows that the back end accepted writes before it was broken, so the later error comes from
  // Break.
  write({MakePoint("m", {{"dev_id", "1"}}, {{"value", 1.0}}, hourAgo)});
  const std::string fragment = backend->Break(*storage);
  // Calls the storage directly because the write helper expects success.
  auto written = storage->WriteDataPoints(
      PointBatch{.Database = TestDbName(),
                 .RetentionPolicy = "gen_raw",
                 .Points = {MakePoint("m", {{"dev_id", "2"}}, {{"value", 2.0}}, hourAgo),
                            MakePoint("m", {{"dev_id", "3"}}, {{"value", 3.0}}, hourAgo)}});
  ASSERT_FALSE(written.has_value());
  // Looks for the fragment inside the message, so a storage may add its own context around the
  // back end's text.
  EXPECT_NE(written.error().Text().find(fragment), std::string::npos) << written.error().Text();
}

// The case names become part of the test names, so they must be unique and consist of letters and
// digits. They also reach TestDbName, which gives the plain and the gzip case separate databases,
// such as Backends_StorageContractTest_WrittenPointsComeBack_InfluxDB1.
INSTANTIATE_TEST_SUITE_P(
    Backends, StorageContractTest,
    ::testing::Values(
        BackendCase{"InfluxDB1",
                    [] { return std::make_unique<InfluxV1Backend>(WriteCompression::Plain); }},
        BackendCase{"InfluxDB1Gzip",
                    [] { return std::make_unique<InfluxV1Backend>(WriteCompression::Gzip); }},
        BackendCase{"FakeInfluxDB2",
                    [] { return std::make_unique<InfluxV2Backend>(WriteCompression::Plain); }},
        BackendCase{"FakeInfluxDB2Gzip",
                    [] { return std::make_unique<InfluxV2Backend>(WriteCompression::Gzip); }},
        BackendCase{"Csv", [] { return std::unique_ptr<Backend>(new CsvBackend); }}),
    [](const ::testing::TestParamInfo<BackendCase>& param) { return param.param.name; });

}  // namespace
}  // namespace skelmor::storage::testing
