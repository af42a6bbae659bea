/*
 * These tests cover the configuration record as JSON text and as a file. MergeJson lays JSON over
 * the values already held, ToJson writes the record back in a fixed key order, and the file
 * methods build on the same text. The file tests work in temporary directories, with the live file
 * under data and the shipped one under defaults.
 */
#include "model/configs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.hpp"

namespace skelmor::model {
namespace {

namespace fs = std::filesystem;
using skelmor::testing::ReadFile;
using skelmor::testing::TempDir;
using skelmor::testing::WriteFile;

TEST(ConfigsTest, WritesCompactJsonWithEveryKeyInOrder) {
  Configs c;
  c.MqttServerURI = "tcp://127.0.0.1:1883";
  // The quote inside the password checks that string values are escaped on output.
  c.MqttPassword = "p\"w";
  c.LogLevel = "info";
  c.DiskMonitorShutdownLimit = 85;
  EXPECT_EQ(c.ToJson(),
            R"({"instance_address":"","mqtt_server_uri":"tcp://127.0.0.1:1883",)"
            R"("mqtt_server_username":"","mqtt_server_password":"p\"w","mqtt_client_id_prefix":"",)"
            R"("log_file":"","log_level":"info","log_format":"","init_db":false,)"
            R"("disable_disk_monitor":false,"disk_monitor_shutdown_limit":85})");
  // The spool's bound is written only when set, so a file without it stays as it was.
  c.SpoolMaxMb = 2.5;
  EXPECT_TRUE(c.ToJson().ends_with(R"("disk_monitor_shutdown_limit":85,"spool_max_mb":2.5})"));
}

TEST(ConfigsTest, SpoolBound) {
  const struct {
    const char* json;
    double bound;  // after a successful read
    const char* error;
  } kCases[] = {
      {R"({})", 0, nullptr},
      {R"({"spool_max_mb":64})", 64, nullptr},
      {R"({"Spool_Max_MB":0.5})", 0.5, nullptr},
      {R"({"spool_max_mb":0})", 0, nullptr},
      {R"({"spool_max_mb":-1})", 0, "spool_max_mb must be 0 (no spool) or more, not -1"},
      {R"({"spool_max_mb":"64"})", 0,
       R"(json: cannot unmarshal string into field "spool_max_mb" of type float64)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    Configs configs;
    auto merged = configs.MergeJson(c.json);
    // A null error marks a row that must succeed. The bound is compared after failures too, where
    // it has to remain at its initial 0.
    if (c.error) {
      ASSERT_FALSE(merged.has_value());
      EXPECT_EQ(merged.error().Text(), c.error);
    } else {
      ASSERT_TRUE(merged.has_value()) << merged.error().Text();
    }
    EXPECT_EQ(configs.SpoolMaxMb, c.bound);
  }
}

TEST(ConfigsTest, ReadSemantics) {
  // One record goes through all the merges of this test, so later checks depend on values set
  // earlier.
  Configs c;
  c.LogFile = "/var/log/keep.log";
  c.DiskMonitorShutdownLimit = 90;
  ASSERT_TRUE(c.MergeJson(R"({"LOG_LEVEL":"Debug","Log_Format":"json","unknown":[1,2],)"
                          R"("init_db":true,"disk_monitor_shutdown_limit":null})")
                  .has_value());
  EXPECT_EQ(c.LogLevel, "Debug");  // keys read without regard to letter case
  EXPECT_EQ(c.LogFormat, "json");
  EXPECT_TRUE(c.InitDb);
  EXPECT_EQ(c.LogFile, "/var/log/keep.log");  // absent keys keep their value
  EXPECT_EQ(c.DiskMonitorShutdownLimit, 90);  // so does null

  // An exact key wins over one that differs in case.
  ASSERT_TRUE(c.MergeJson(R"({"log_level":"trace","LOG_LEVEL":"error"})").has_value());
  EXPECT_EQ(c.LogLevel, "trace");

  // A value of the wrong kind fails and changes nothing.
  const char* kBad[] = {R"({"log_level":"warn","init_db":"yes"})",
                        R"({"disk_monitor_shutdown_limit":"85"})", R"({"log_file":42})",
                        R"(not json)", R"([1,2])"};
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    // The first bad input has a valid log_level ahead of the faulty init_db. Comparing with this
    // copy shows that the valid key was not applied either.
    Configs before = c;
    EXPECT_FALSE(c.MergeJson(bad).has_value());
    EXPECT_EQ(c.ToJson(), before.ToJson());
  }
}

TEST(ConfigsTest, FileRoundTripIsOwnerOnly) {
  TempDir dir;
  fs::create_directories(dir.Path() / "data");
  std::string path = (dir.Path() / "data" / "config.json").string();

  // A missing file is created from the record's content.
  Configs fresh(path, dir.Path().string());
  // A value that differs from the empty default proves that the new file is written from this
  // record.
  fresh.LogLevel = "info";
  ASSERT_TRUE(fresh.LoadFromFile().has_value());
  EXPECT_EQ(ReadFile(path), fresh.ToJson());
  // The file can hold the broker password, so nobody but its owner may read it. A file created
  // with the common mode 0666 and umask 022 would end up as 0644 and fail here.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  WriteFile(path, R"({"mqtt_server_uri":"tcp://broker:1883","disk_monitor_shutdown_limit":70.5})");
  Configs loaded(path, dir.Path().string());
  ASSERT_TRUE(loaded.LoadFromFile().has_value());
  EXPECT_EQ(loaded.MqttServerURI, "tcp://broker:1883");
  EXPECT_EQ(loaded.DiskMonitorShutdownLimit, 70.5);
  // Saving and loading into a second record must lose nothing, including the fraction in 70.5.
  ASSERT_TRUE(loaded.SaveToFile().has_value());
  Configs again(path, dir.Path().string());
  ASSERT_TRUE(again.LoadFromFile().has_value());
  EXPECT_EQ(again.ToJson(), loaded.ToJson());
}

// LoadDefaults copies defaults/config.json over the live file and leaves the fields in memory
// alone. The record still says "trace" afterwards, so the defaults reach it only through a later
// load of the file.
TEST(ConfigsTest, LoadDefaultsReplacesTheFileButNotTheRecord) {
  TempDir dir;
  WriteFile(dir.Path() / "defaults" / "config.json", R"({"log_level":"info"})");
  WriteFile(dir.Path() / "data" / "config.json", R"({"log_level":"trace"})");
  Configs c((dir.Path() / "data" / "config.json").string(), dir.Path().string());
  c.LogLevel = "trace";
  ASSERT_TRUE(c.LoadDefaults().has_value());
  EXPECT_EQ(ReadFile(dir.Path() / "data" / "config.json"), R"({"log_level":"info"})");
  EXPECT_EQ(c.LogLevel, "trace");

  // Without a defaults file there is nothing to copy, and the call reports failure.
  fs::remove(dir.Path() / "defaults" / "config.json");
  EXPECT_FALSE(c.LoadDefaults().has_value());
}

}  // namespace
}  // namespace skelmor::model
