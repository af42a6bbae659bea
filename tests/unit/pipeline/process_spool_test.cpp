// A process with a spool: opened by its first Init, fed by its Stop, replayed by the next Init.
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/memory_spool.hpp"
#include "unit/pipeline/process_fixture.hpp"

namespace skelmor::pipeline {
namespace {

using testing::Eventually;
using testing::LogCapture;
using testing::MemorySpool;

DataPoint reading(const std::string& measurement) {
  auto p = storage::NewPoint(measurement, {{"dev_id", "17"}}, {{"value", 2.5}}, kNow);
  EXPECT_TRUE(p.has_value());
  return DataPoint{.MeasurementName = measurement, .Point = *p};
}

class ProcessSpoolTest : public ProcessFixture {
 protected:
  std::unique_ptr<Process> withSpool(SpoolOpener open) {
    return makeProcess(PassAllConfig(), [&](ProcessOptions& o) {
      o.spool = {.maxBytes = 1 << 20, .directory = "/spool", .open = std::move(open)};
    });
  }

  // An initialised process whose first batch fails `failures` times: with that many, all its
  // attempts, and it is spooled.
  std::unique_ptr<Process> initialisedLosingABatch(std::size_t failures) {
    auto process = withSpool(spool_.Opener());
    EXPECT_TRUE(process->Init().has_value());
    storage_->FailWrites(failures, "connection refused");
    process->Write(reading(kSetpoint));
    process->FlushForTest();
    EXPECT_TRUE(process->WaitWriterIdleForTest(5s));
    EXPECT_EQ(process->State(), kStateLostConnection);
    return process;
  }

  MemorySpool spool_;
};

// Stop spools the batches still filling, and the next Init replays them without starting the
// process (Start still has to).
TEST_F(ProcessSpoolTest, StopSpoolsTheOpenBatchesAndTheNextInitReplaysThem) {
  auto process = initialisedLosingABatch(1000);
  process->Write(reading("electricity_meter_power"));
  process->Write(reading(kSetpoint));

  ASSERT_TRUE(process->Stop().has_value());
  EXPECT_EQ(spool_.Held(), (std::vector<std::string>{"gen_default", "gen_default", "gen_raw"}));
  EXPECT_EQ(process->BatchSizesForTest(),
            (std::map<std::string, std::size_t>{{"gen_default", 0}, {"gen_raw", 0}}));
  EXPECT_EQ(process->Stats().pointsSpooled, 3u);

  storage_->FailWrites(0, "");
  ASSERT_TRUE(process->Init().has_value());
  ASSERT_TRUE(Eventually([&] { return spool_.Held().empty(); }));
  EXPECT_EQ(storage_->PointsIn("gen_default"), 2u);
  EXPECT_EQ(storage_->PointsIn("gen_raw"), 1u);
  EXPECT_EQ(process->State(), kStateInitialized);
  const ProcessStats stats = process->Stats();
  EXPECT_EQ(stats.pointsReplayed, 3u);
  EXPECT_EQ(stats.spoolBytes, 0u);
}

// A replay the storage takes ends LOST_CONNECTION, as a write does.
TEST_F(ProcessSpoolTest, ReplayEndsLostConnection) {
  auto process = initialisedLosingABatch(BatchWriter::kWriteAttempts);
  // The next probe (the fixture's writer probes every 5 s) would find the storage back; a live
  // batch does at once and the replay follows.
  process->Write(reading(kSetpoint));
  process->FlushForTest();
  ASSERT_TRUE(Eventually([&] { return spool_.Held().empty(); }));
  EXPECT_EQ(process->State(), kStateRunning);
  EXPECT_EQ(storage_->PointsIn("gen_default"), 2u);
}

// The spool is a safeguard: a damaged one opens with its damage counted, and one that cannot be
// opened leaves the process as without a spool.
TEST_F(ProcessSpoolTest, OpeningTheSpool) {
  const struct {
    const char* name;
    SpoolOpener open;
    std::uint64_t damaged;
    bool spools;
    std::string line;
  } kCases[] = {
      {"intact", MemorySpool().Opener(), 0, true,
       "info <tsdb> Spool /spool/7.db procID=7 holds 0 batches"},
      {"damaged", MemorySpool().Opener({.records = 2, .points = 30}), 30, true,
       "error <tsdb> Spool of procID=7 held 2 damaged batches: removed, 30 points lost"},
      {"cannot be opened",
       [](const std::string&, std::uint64_t,
          spool::DamageTally&) -> brix::Result<std::unique_ptr<spool::Spool>> {
         return brix::Fail("unable to open database file");
       },
       0, false,
       "error <tsdb> Can't open spool /spool/7.db procID=7, running without it err: unable to "
       "open database file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(brix::log::Level::Info);
    auto process = withSpool(c.open);
    ASSERT_TRUE(process->Init().has_value());
    EXPECT_TRUE(logs.Contains(c.line));
    EXPECT_EQ(process->Stats().pointsDropped.spoolDamaged, c.damaged);
    storage_->FailWrites(5, "connection refused");
    process->Write(reading(kSetpoint));
    process->FlushForTest();
    ASSERT_TRUE(process->WaitWriterIdleForTest(5s));
    EXPECT_EQ(process->Stats().pointsSpooled, c.spools ? 1u : 0u);
    EXPECT_EQ(process->Stats().pointsDropped.batchAttempts, c.spools ? 0u : 1u);
  }
}

}  // namespace
}  // namespace skelmor::pipeline
