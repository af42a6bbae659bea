/*
 * Checks the text of a formatted log line and the size-based rotation of the log file. The
 * formatter test builds entries at a fixed local time and compares the whole line. The rotation
 * tests write lines of known length into a temporary directory, then read back the live file and
 * the backups, which are found beside it by name pattern.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "brixlib/time_text.hpp"
#include "service/morvik_formatter.hpp"
#include "service/rotating_file_writer.hpp"
#include "support/child_process.hpp"

namespace skelmor::service {
namespace {

namespace fs = std::filesystem;
using brix::log::Entry;
using brix::log::Field;
using brix::log::Level;
using skelmor::testing::ReadFile;
using skelmor::testing::TempDir;

brix::TimePoint localTime(int month, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // Minus one lets mktime work out whether daylight saving applies on that date, so the hour stays
  // a local wall-clock hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(MorvikFormatterTest, CompactLineWithLevelLetterAndFields) {
  MorvikFormatter f;
  auto t = localTime(3, 14, 9, 26, 53);
  EXPECT_EQ(f.Format(Entry{t, Level::Info, "<tsdb> Starting process ID=1", {}}),
            "03-14 09:26:53 I <tsdb> Starting process ID=1\n");

  const struct {
    Level level;
    const char* label;
  } kLabels[] = {{Level::Panic, "PANIC"}, {Level::Fatal, "FATAL"}, {Level::Error, "E"},
                 {Level::Warning, "W"},   {Level::Debug, "D"},     {Level::Trace, "T"}};
  for (const auto& c : kLabels) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(f.Format(Entry{t, c.level, "m", {}}), std::string("03-14 09:26:53 ") + c.label + " m\n");
  }

  Field fields[] = {{"key1", "a"}, {"key2", "b"}};
  EXPECT_EQ(f.Format(Entry{t, Level::Warning, "msg", fields}),
            "03-14 09:26:53 W msg key1=a key2=b\n");
}

std::set<std::string> backupsIn(const fs::path& dir) {
  // Matches names such as service-2024-03-14T09-26-53.123.log, so the live service.log is not
  // counted.
  static const std::regex kBackup(R"(service-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::regex_match(name, kBackup)) names.insert(name);
  }
  return names;
}

TEST(RotatingFileWriterTest, MovesTheFileAsideAndKeepsFiveBackups) {
  TempDir dir;
  fs::path log = dir.Path() / "logs" / "nested" / "service.log";  // directories created
  RotatingFileWriter writer(log, /*maxBytes=*/100, /*maxBackups=*/5);
  std::string line(40, 'a');
  line += '\n';  // 41 bytes: two fit, the third rotates

  writer.Write(line);
  writer.Write(line);
  EXPECT_EQ(fs::file_size(log), 82u);
  EXPECT_TRUE(backupsIn(log.parent_path()).empty());

  std::string third = std::string(30, 'c') + "\n";  // 82 + 31 would pass 100
  writer.Write(third);
  EXPECT_EQ(ReadFile(log), third);
  auto first = backupsIn(log.parent_path());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(ReadFile(log.parent_path() / *first.begin()), line + line);

  // Five more rotations: six backups were made, the oldest is gone.
  for (int i = 0; i < 5; ++i) {
    // Each line is 100 bytes, exactly the limit, so it fits an empty file but not behind other
    // text: the first pass finds 31 bytes and rotates, and each later pass finds 100.
    writer.Write(std::string(99, 'b') + "\n");
  }
  auto after = backupsIn(log.parent_path());
  EXPECT_EQ(after.size(), 5u);
  // The missing name is the one from the first rotation, so pruning must drop the oldest backup
  // and not just any one.
  EXPECT_FALSE(after.contains(*first.begin()));
}

TEST(RotatingFileWriterTest, AppendsToAnExistingFileAndCountsItsSize) {
  TempDir dir;
  fs::path log = dir.Path() / "service.log";
  skelmor::testing::WriteFile(log, std::string(90, 'x'));
  RotatingFileWriter writer(log, 100, 5);
  // The sum is 90 + 11, so the 90 bytes already on disk must count; a writer that started from
  // zero would append here and make no backup.
  writer.Write("0123456789\n");  // 101 bytes would pass the limit
  EXPECT_EQ(ReadFile(log), "0123456789\n");
  EXPECT_EQ(backupsIn(dir.Path()).size(), 1u);
}

}  // namespace
}  // namespace skelmor::service
