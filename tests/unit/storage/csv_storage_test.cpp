// The CSV storage in a temporary directory: bucket files and their names, records and flushing,
// and the mended faults (no truncation by a second initialisation within a second, failed writes
// returned, a file opened by the first write when none is open).
#include "storage/csv/csv_storage.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "storage/query_storage.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace skelmor::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using skelmor::testing::LogCapture;
using skelmor::testing::ReadFile;
using skelmor::testing::TempDir;

const std::string kHeader =
    "name,time,dev_id,dev_type,dir,location_id,service,src,topic,value,unit\n";
// 2024-03-01T14:05:09.250Z
const brix::TimePoint kNow = brix::TimePoint(std::chrono::milliseconds(1709301909250));
const std::string kFile = "bucket_2024_03_01T14_05_09.csv";

Point reading(double value, std::string devId = "12") {
  auto point = NewPoint("electricity_meter_power", {{"dev_id", std::move(devId)}},
                        {{"value", value}, {"unit", std::string("W")}}, kNow);
  EXPECT_TRUE(point.has_value());
  return *point;
}

std::string record(double value, std::string devId = "12") {
  return fmt::format("electricity_meter_power,1709301909,{},,,,,,,{},W\n", devId, value);
}

PointBatch batchOf(std::vector<Point> points) {
  return PointBatch{.RetentionPolicy = "gen_raw", .Points = std::move(points)};
}

class CsvStorageTest : public ::testing::Test {
 protected:
  std::unique_ptr<DataStorage> storageIn(const fs::path& path) {
    return NewCsvStorage(path.string(), [this] { return now; });
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string content(const std::string& name) const { return ReadFile(dir.Path() / name); }

  TempDir dir{"skelmor-csv"};
  brix::TimePoint now = kNow;
  std::unique_ptr<DataStorage> storage = storageIn(dir.Path());
};

TEST_F(CsvStorageTest, RecordsReachTheFileAtTheEndOfEachBatch) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(storage->InitDefaultBuckets().has_value());
  EXPECT_EQ(files(), std::vector<std::string>{kFile});
  struct stat info {};
  ASSERT_EQ(::stat((dir.Path() / kFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  LogCapture log;
  ASSERT_TRUE(storage->WriteDataPoints(batchOf({reading(21.5), reading(1e6, "a,b")})).has_value());
  EXPECT_EQ(content(kFile),
            kHeader + record(21.5) + "electricity_meter_power,1709301909,\"a,b\",,,,,,,1e+06,W\n")
      << "flushed without Close";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"trace <csv-store> writing to csv"});

  // Beyond the 4096-byte buffer within one batch.
  std::vector<Point> many;
  std::string expected = content(kFile);
  for (int i = 0; i < 300; ++i) {
    many.push_back(reading(i));
    expected += record(i);
  }
  ASSERT_TRUE(storage->WriteDataPoints(batchOf(many)).has_value());
  EXPECT_EQ(content(kFile), expected);
  storage->Close();
  EXPECT_EQ(content(kFile), expected);
  EXPECT_EQ(files(), std::vector<std::string>{kFile});
}

TEST_F(CsvStorageTest, CloseFlushesAFileWithoutRecords) {
  storage->InitSimpleBuckets();
  storage->Close();
  storage->Close();
  EXPECT_EQ(content(kFile), kHeader);
}

// Mended: a second initialisation within the same second used to truncate the first file.
TEST_F(CsvStorageTest, InitialisationsWithinOneSecondKeepEveryFile) {
  ASSERT_TRUE(storage->InitDefaultBuckets().has_value());
  ASSERT_TRUE(storage->WriteDataPoints(batchOf({reading(1)})).has_value());
  ASSERT_TRUE(storage->InitDefaultBuckets().has_value());
  ASSERT_TRUE(storage->WriteDataPoints(batchOf({reading(2)})).has_value());
  // Another storage (a restarted process) in the same second.
  auto restarted = storageIn(dir.Path());
  restarted->InitSimpleBuckets();
  ASSERT_TRUE(restarted->WriteDataPoints(batchOf({reading(3)})).has_value());
  now += 1s;
  ASSERT_TRUE(restarted->InitDefaultBuckets().has_value());
  restarted->Close();

  EXPECT_EQ(files(), (std::vector<std::string>{kFile, "bucket_2024_03_01T14_05_09_1.csv",
                                               "bucket_2024_03_01T14_05_09_2.csv",
                                               "bucket_2024_03_01T14_05_10.csv"}));
  EXPECT_EQ(content(kFile), kHeader + record(1));
  EXPECT_EQ(content("bucket_2024_03_01T14_05_09_1.csv"), kHeader + record(2));
  EXPECT_EQ(content("bucket_2024_03_01T14_05_09_2.csv"), kHeader + record(3));
  EXPECT_EQ(content("bucket_2024_03_01T14_05_10.csv"), kHeader);
}

// Mended: a process without database initialisation has no file; its first write opens one.
TEST_F(CsvStorageTest, FirstWriteOpensAFileWhenNoneIsOpen) {
  ASSERT_TRUE(storage->WriteDataPoints(batchOf({reading(1)})).has_value());
  EXPECT_EQ(files(), std::vector<std::string>{kFile});
  EXPECT_EQ(content(kFile), kHeader + record(1));

  // After Close the storage has no file either.
  storage->Close();
  ASSERT_TRUE(storage->WriteDataPoints(batchOf({reading(2)})).has_value());
  EXPECT_EQ(content("bucket_2024_03_01T14_05_09_1.csv"), kHeader + record(2));
}

TEST_F(CsvStorageTest, MissingDirectory) {
  const fs::path missing = dir.Path() / "missing";
  const std::string error = "open " + (missing / kFile).string() + ": No such file or directory";
  auto lost = storageIn(missing);
  LogCapture log;
  auto opened = lost->InitDefaultBuckets();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(), error);
  lost->InitSimpleBuckets();
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"error <csv-store>. Can't create bucket file " + error,
                                      "error <csv-store>. Can't create bucket file " + error,
                                      "error <csv-store> InitSimpleBuckets err: " + error}));

  // Mended: writes fail instead of reporting success for points that go nowhere.
  auto written = lost->WriteDataPoints(batchOf({reading(1)}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), error);
  lost->Close();

  fs::create_directory(missing);
  ASSERT_TRUE(lost->WriteDataPoints(batchOf({reading(2)})).has_value());
  EXPECT_EQ(ReadFile(missing / kFile), kHeader + record(2));
}

// Mended: a failed write or flush was logged or ignored and the batch reported written. Now it
// is returned, and the file is cut back to where the batch began, so that the writer's retry
// stores each record exactly once.
TEST_F(CsvStorageTest, AFullDiskFailsTheBatchAndLeavesNoPartialRecords) {
  ASSERT_TRUE(storage->InitDefaultBuckets().has_value());
  ASSERT_TRUE(storage->WriteDataPoints(batchOf({reading(1)})).has_value());
  const std::string before = content(kFile);
  const std::string path = (dir.Path() / kFile).string();

  std::vector<Point> large;  // spills from the buffer while the batch is written
  std::string largeRecords;
  for (int i = 0; i < 300; ++i) {
    large.push_back(reading(i));
    largeRecords += record(i);
  }
  const struct {
    std::string name;
    std::vector<Point> points;
    std::string records;
    rlim_t room;             // bytes the file may still grow
    bool recordErrorLogged;  // the failure came while records were written, not at the flush
  } kCases[] = {
      {"flush fails", {reading(2), reading(3)}, record(2) + record(3), 10, false},
      {"record write fails", large, largeRecords, 5000, true},
  };
  // A file size limit is a full disk for this process only: writes beyond it fail (SIGXFSZ
  // ignored) with "File too large".
  auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    rlimit limited = original;
    limited.rlim_cur = before.size() + c.room;
    // Nothing else may write a file while the limit holds: the call alone runs under it.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto written = storage->WriteDataPoints(batchOf(c.points));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().Text(), "write " + path + ": File too large");
    EXPECT_EQ(log.Count("error <csv-store> writing record err: write " + path + ": File too large"),
              c.recordErrorLogged ? 1u : 0u);
    EXPECT_EQ(content(kFile), before) << "the batch left nothing behind";
  }
  std::signal(SIGXFSZ, previousHandler);

  // The writer's retry once there is room.
  for (const auto& c : kCases) ASSERT_TRUE(storage->WriteDataPoints(batchOf(c.points)).has_value());
  EXPECT_EQ(content(kFile), before + kCases[0].records + kCases[1].records);
}

TEST_F(CsvStorageTest, ARemovedDirectoryFailsTheBatchUntilItIsBack) {
  const fs::path data = dir.Path() / "data";
  fs::create_directory(data);
  auto csv = storageIn(data);
  ASSERT_TRUE(csv->InitDefaultBuckets().has_value());
  ASSERT_TRUE(csv->WriteDataPoints(batchOf({reading(1)})).has_value());
  fs::remove_all(data);

  auto written = csv->WriteDataPoints(batchOf({reading(2)}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "bucket file " + (data / kFile).string() + " was removed");
  written = csv->WriteDataPoints(batchOf({reading(2)}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(),
            "open " + (data / kFile).string() + ": No such file or directory");

  fs::create_directory(data);
  ASSERT_TRUE(csv->WriteDataPoints(batchOf({reading(2)})).has_value());
  EXPECT_EQ(ReadFile(data / kFile), kHeader + record(2));
}

TEST_F(CsvStorageTest, OperationsWithoutEffect) {
  EXPECT_TRUE(storage->InitDB("db").has_value());
  // No queries of its own: the Admin API gets the answers of a back end without them.
  auto queries = QueriesOf(std::shared_ptr<DataStorage>(std::move(storage)));
  ASSERT_NE(queries, nullptr);
  EXPECT_TRUE(queries->DropDB("db").has_value());
  EXPECT_TRUE(queries->AddRetentionPolicy("gen_raw", "2w").has_value());
  EXPECT_TRUE(queries->UpdateRetentionPolicy("gen_raw", "4w").has_value());
  EXPECT_TRUE(queries->DeleteRetentionPolicy("gen_raw").has_value());
  EXPECT_TRUE(queries->AddCQ("raw_to_day", "gen_raw", "gen_day", "1m").has_value());
  EXPECT_TRUE(queries->DeleteCQ("raw_to_day").has_value());
  EXPECT_TRUE(queries->DeleteMeasurement("m").has_value());
  for (auto list : {queries->GetDbMeasurements(), queries->GetDbRetentionPolicies()}) {
    EXPECT_FALSE(list.Value.has_value()) << "absent, unlike the 2.x storage's empty list";
    EXPECT_FALSE(list.Err.has_value());
  }
  auto query = queries->RunQuery("SELECT 1");
  EXPECT_FALSE(query.Value.has_value());
  EXPECT_FALSE(query.Err.has_value());
  for (const brix::Error& error :
       {queries
            ->GetDataPoints({.fieldName = "value",
                             .measurementName = "m",
                             .relativeTime = "1h",
                             .groupByTime = "1m",
                             .dataFunction = "mean"})
            .error(),
        queries->GetEnergyDataPoints({.relativeTime = "1d", .groupByTime = "1h"}).error()}) {
    EXPECT_EQ(error.Text(), "not implemented");
    EXPECT_EQ(brix::ErrorKindName(error.Kind()), "NotSupported");
  }
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace skelmor::storage
