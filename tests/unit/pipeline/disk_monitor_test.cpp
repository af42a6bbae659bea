/*
 * Checks how disk usage is computed and read, and how DiskMonitor reacts to it. The fixture starts
 * a monitor with a period of one millisecond, a probe chosen by the test and an action that only
 * counts its calls. Tests wait with Eventually until enough checks have run or a log line has
 * appeared, then compare the counter, the number of checks and the log.
 */
#include "pipeline/disk_monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "pipeline/aggregation/fault_guard.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/thread_count.hpp"

namespace skelmor::pipeline {
namespace {

using namespace std::chrono_literals;
using skelmor::testing::Eventually;
using skelmor::testing::LogCapture;
using skelmor::testing::ThreadCount;

// Only the fixed start of the line; the percentage follows directly with six decimals, as in
// "85.100000".
constexpr std::string_view kLowSpace =
    "error !!!!! DISK LOW SPACE !!!! Stopping all processes . Disk usage = ";
constexpr std::string_view kMonitorStopped = "error !!!!! DISK MONITOR HAS STOPPED !!!! ";

TEST(DiskUsage, UsedShareLeavesReservedBlocksOut) {
  // The share is used / (used + available), so 900 and 100 give 90, and two zeros must give 0
  // instead of dividing by zero. In the last row the sum does not fit in 64 bits: a wrapped sum
  // would give about 100 percent instead of 50.
  const struct {
    const char* name;
    DiskUsage usage;
    double percent;
  } kCases[] = {
      {"empty file system", {0, 0}, 0},
      {"nothing used", {0, 500}, 0},
      {"ninety percent", {900, 100}, 90},
      {"full", {4096, 0}, 100},
      {"beyond 64 bits together", {UINT64_MAX, UINT64_MAX}, 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(c.usage.UsedPercent(), c.percent);
  }
}

TEST(DiskUsage, ReadsTheRootFileSystemAndReportsAMissingPath) {
  auto root = ReadDiskUsage("/");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_GT(root->used + root->available, 0u);
  EXPECT_LE(root->UsedPercent(), 100.0);

  auto missing = ReadDiskUsage("/no/such/mount");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "statvfs /no/such/mount: no such file or directory");
}

class DiskMonitorTest : public ::testing::Test {
 protected:
  // A monitor checking every millisecond, limit 85, reporting what `probe` says.
  DiskMonitor& monitor(DiskUsageProbe probe) {
    // A second call destroys the monitor made before, so a reference returned earlier must not be
    // used after it.
    monitor_ = std::make_unique<DiskMonitor>(
        DiskMonitor::Settings{.limitPercent = 85, .period = 1ms, .path = "/", .probe = probe},
        [this] { ++actions_; });
    monitor_->Start();
    return *monitor_;
  }
  static DiskUsageProbe reporting(DiskUsage usage) {
    return [usage](const std::string& path) -> brix::Result<DiskUsage> {
      EXPECT_EQ(path, "/");
      return usage;
    };
  }

  // Members are destroyed in reverse order, so the monitor goes first, while the counter its
  // action writes to and the log capture still exist. Keep monitor_ last.
  LogCapture logs_{brix::log::Level::Info};
  std::atomic<int> actions_{0};
  std::unique_ptr<DiskMonitor> monitor_;
};

// 850 of 1000 is exactly 85 percent and must pass, while 851 of 1000 is 85.1 and triggers the
// action on the first check.
TEST_F(DiskMonitorTest, OnlyAUsageAboveTheLimitStopsCollectionAndEndsTheWatch) {
  // At the limit itself nothing happens: the test is strictly greater.
  DiskMonitor& atLimit = monitor(reporting({850, 150}));
  ASSERT_TRUE(Eventually([&] { return atLimit.ChecksForTest() >= 5; }));
  EXPECT_EQ(actions_, 0);
  EXPECT_EQ(logs_.Count("DISK"), 0u);
  atLimit.Stop();

  DiskMonitor& above = monitor(reporting({851, 149}));
  ASSERT_TRUE(Eventually([&] { return logs_.Contains(kMonitorStopped); }));
  std::this_thread::sleep_for(20ms);  // twenty more periods: no further check
  EXPECT_EQ(above.ChecksForTest(), 1u);
  EXPECT_EQ(actions_, 1);
  EXPECT_EQ(logs_.Count(std::string(kLowSpace) + "85.100000"), 1u);
  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], kMonitorStopped);
}

TEST_F(DiskMonitorTest, AnUnreadableUsageIsLoggedAtEveryTickAndTheWatchGoesOn) {
  DiskMonitor& m = monitor([](const std::string&) -> brix::Result<DiskUsage> {
    return brix::Fail("statvfs /: input/output error");
  });
  ASSERT_TRUE(Eventually([&] { return m.ChecksForTest() >= 3; }));
  // Stopped before counting; otherwise another check could run between reading the log and reading
  // the number of checks.
  m.Stop();
  EXPECT_EQ(logs_.Count("error <vmeta> Disk monitor failed to obtain disk usage .Error :statvfs /: "
                        "input/output error"),
            m.ChecksForTest());
  EXPECT_EQ(actions_, 0);
}

TEST_F(DiskMonitorTest, StopEndsTheWaitAtOnceWithoutActing) {
  // Built by hand because monitor() fixes the period at one millisecond. With a period of an hour
  // no check is due before Stop, which must return without sitting out that wait.
  auto watch = std::make_unique<DiskMonitor>(
      DiskMonitor::Settings{.period = 1h, .probe = reporting({99, 1})}, [this] { ++actions_; });
  watch->Start();
  const auto before = std::chrono::steady_clock::now();
  watch->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(watch->ChecksForTest(), 0u);
  EXPECT_EQ(actions_, 0);
}

TEST_F(DiskMonitorTest, TheWatchTakesNoThreadOfItsOwn) {
  brix::Ticker other(1h, [] { return true; });  // the shared timer thread runs
  const int threads = ThreadCount();
  DiskMonitor& m = monitor(reporting({10, 90}));
  ASSERT_TRUE(Eventually([&] { return m.ChecksForTest() >= 3; }));
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(DiskMonitorTest, AFaultInTheTaskEndsTheService) {
  // Static, so that the lambda below can write to it without capturing anything. -1 means that the
  // exit function has not been called yet.
  static std::atomic<int> exitStatus{-1};
  aggregation::SetFaultExitForTest([](int status) { exitStatus = status; });
  monitor([](const std::string&) -> brix::Result<DiskUsage> {
    throw std::runtime_error("probe broke");
  });
  ASSERT_TRUE(Eventually([&] { return exitStatus.load() != -1; }));
  aggregation::SetFaultExitForTest(nullptr);
  EXPECT_EQ(exitStatus, aggregation::kFaultExitStatus);
  EXPECT_TRUE(logs_.Contains("error panic in StartDiskMonitor: probe broke"));
}

}  // namespace
}  // namespace skelmor::pipeline
