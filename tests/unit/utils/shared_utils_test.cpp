/*
 * Exercises the shared helpers for timestamps, query descriptions, function names, files and the
 * hub's site id. Error texts are compared as well as results, so rewording a message in the
 * helpers breaks these tests. File tests work in a TempDir of their own. The site id test also
 * swaps the output of the process-wide logger, because GetNhSiteId reports a failure only as an
 * empty string plus a log line.
 */
#include "utils/utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <vector>

#include "brixlib/log.hpp"
#include "support/child_process.hpp"

namespace skelmor::utils {
namespace {

namespace fs = std::filesystem;
using skelmor::testing::ReadFile;
using skelmor::testing::TempDir;
using skelmor::testing::WriteFile;

// An offset is applied before the text is written, which can change the date: 00:30 at +01:00 on 1
// May is 23:30 on 30 April in UTC. A time without an offset, in the form with a space, is taken as
// UTC.
TEST(NormalizeTimestampTest, AcceptedFormsBecomeUtcMillis) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"  2024-05-01T10:00:00+02:00 ", "2024-05-01T08:00:00.000Z"},
      {"2024-05-01T10:00:00.123456789+02:00", "2024-05-01T08:00:00.123Z"},
      {"2024-05-01T10:00:00.9999Z", "2024-05-01T10:00:00.999Z"},  // truncated, not rounded
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.000Z"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000Z"},
      {"2024-05-01T10:00:00.250-01:00", "2024-05-01T11:00:00.250Z"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00.000Z"},
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00.000Z"},
      {"2024-05-01 10:00:00.5", "2024-05-01T10:00:00.500Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeTimestamp(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->text, c.want);
    // The result carries the instant twice, as text and as a time point. Formatting the time point
    // again shows that both agree to the millisecond.
    EXPECT_EQ(brix::FormatRFC3339(got->time, brix::Zone::Utc, brix::Fraction::Millis), c.want);
  }
}

// The form with a space is tried last, so its error is the one reported. That is why an input with
// "T" but no offset is said to lack a " ", not a zone.
TEST(NormalizeTimestampTest, FailuresCarryTheLastFormsError) {
  EXPECT_EQ(NormalizeTimestamp(" \t ").error().Text(), "empty time string");
  EXPECT_EQ(NormalizeTimestamp("01/05/2024").error().Text(),
            "parsing time \"01/05/2024\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"01/05/2024\" "
            "as \"YYYY\"");
  EXPECT_EQ(NormalizeTimestamp("2024-05-01T10:00:00").error().Text(),
            "parsing time \"2024-05-01T10:00:00\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse "
            "\"T10:00:00\" as \" \"");
}

// GetData2Str accepts this local type, so it depends on the member names and not on one particular
// filter class. The ordered map keeps the order of several tags stable in the text.
struct Filter {
  std::map<std::string, std::string> Tags;
  std::vector<std::string> Devices, Locations, DevTypes;
};

// List entries are written with a leading space and a closing semicolon, so two devices give "[ 3;
// 4;]". Unset fields and empty lists leave no label behind.
TEST(GetData2StrTest, AppendsOnlyWhatIsSet) {
  EXPECT_EQ(GetData2Str({.label = "Get data"}, Filter{}), "Get data");
  EXPECT_EQ(GetData2Str({.label = "Get data", .measurement = "electricity_meter_power",
                         .relativeTime = "1h"},
                        Filter{.Devices = {"3", "4"}}),
            "Get data meas=electricity_meter_power time=1h devs=[ 3; 4;]");
  EXPECT_EQ(GetData2Str({.label = "Q", .field = "value", .from = "a", .to = "b",
                         .groupByTime = "1m", .fill = "null", .dataFunction = "mean",
                         .transformFunction = "diff", .groupByTag = "dev_id"},
                        Filter{.Tags = {{"dir", "import"}}, .Locations = {"7"},
                               .DevTypes = {"meter"}}),
            "Q field=value <a b> grByTime=1m fill=null data=mean trans=diff grByTag=dev_id "
            "tags=[ dir=import;] locs=[ 7;] types=[ meter;]");
}

TEST(FunctionNameTest, CutsAfterLastSlash) {
  EXPECT_EQ(FunctionName("skelmor/integration/tsdb.DefaultTransform"), "tsdb.DefaultTransform");
  EXPECT_EQ(FunctionName("tsdb.DefaultTransform"), "tsdb.DefaultTransform");
  EXPECT_EQ(FunctionName(""), "unknown");
}

TEST(FileTest, ExistsAndCopy) {
  TempDir dir;
  fs::path empty = dir.Path() / "empty";
  WriteFile(empty, "");
  EXPECT_TRUE(FileExists(empty));
  EXPECT_FALSE(FileExists(dir.Path()));
  EXPECT_FALSE(FileExists(dir.Path() / "missing"));

  // Copying onto a longer file leaves exactly the source's bytes, owner-only.
  fs::path src = dir.Path() / "src.json";
  fs::path dst = dir.Path() / "dst.json";
  WriteFile(src, "{\"a\":1}");
  WriteFile(dst, std::string(1000, 'x'));
  // The target starts as 0744 so that the check below has something to prove: a copy that kept the
  // old mode would stay readable by group and others instead of ending as 0600.
  fs::permissions(dst, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(CopyFile(src, dst).has_value());
  EXPECT_EQ(ReadFile(dst), "{\"a\":1}");
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A directory can be found by stat but is still refused, with a message of its own; a path that
  // does not exist fails with the stat error.
  auto fromDir = CopyFile(dir.Path(), dst);
  ASSERT_FALSE(fromDir.has_value());
  EXPECT_EQ(fromDir.error().Text(), dir.Path().string() + " is not a regular file");
  auto fromMissing = CopyFile((dir.Path() / "nope").string(), dst);
  ASSERT_FALSE(fromMissing.has_value());
  EXPECT_EQ(fromMissing.error().Text(),
            "stat " + (dir.Path() / "nope").string() + ": no such file or directory");
}

// Appends log lines to a string that it does not own. The string must outlive the time this output
// is installed in the logger.
class CaptureOutput final : public brix::log::Output {
 public:
  explicit CaptureOutput(std::string* text) : text_(text) {}
  void Write(std::string_view line) override { text_->append(line); }

 private:
  std::string* text_;
};

TEST(GetNhSiteIdTest, ReadsTrimmedSiteIdOrLogsWhy) {
  std::string logged;
  brix::log::Logger::Instance().SetOutput(std::make_unique<CaptureOutput>(&logged));
  TempDir dir;
  fs::path hub = dir.Path() / "hub.json";

  WriteFile(hub, R"({"hub_id":"h1","site_id":"  42 \t","site_name":"Home"})");
  EXPECT_EQ(GetNhSiteId(hub.string()), "42");

  WriteFile(hub, R"({"site_id": 42})");
  EXPECT_EQ(GetNhSiteId(hub.string()), "");
  EXPECT_THAT(logged, ::testing::HasSubstr("Unmarshall hub info err: "));

  WriteFile(hub, "not json");
  // The case before logged the same prefix, so without clearing, the check below would pass even
  // if this call logged nothing.
  logged.clear();
  EXPECT_EQ(GetNhSiteId(hub.string()), "");
  EXPECT_THAT(logged, ::testing::HasSubstr("Unmarshall hub info err: "));

  logged.clear();
  EXPECT_EQ(GetNhSiteId((dir.Path() / "missing.json").string()), "");
  EXPECT_THAT(logged, ::testing::HasSubstr("Read hub info err: open " +
                                           (dir.Path() / "missing.json").string() +
                                           ": no such file or directory"));
  // The logger outlives this test, so the capturing output has to be replaced before the string it
  // points to goes out of scope.
  brix::log::Logger::Instance().SetOutput(std::make_unique<brix::log::StderrOutput>());
}

}  // namespace
}  // namespace skelmor::utils
