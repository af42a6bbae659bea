// The writer with a spool: what an outage would cost goes to disk, and comes back from it.
#include <gtest/gtest.h>

#include "pipeline/batch_writer.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/memory_spool.hpp"
#include "support/memory_storage.hpp"
#include "unit/pipeline/batch_fixture.hpp"

namespace skelmor::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::MemorySpool;
using testing::MemoryStorage;
using Names = std::vector<std::string>;
using Drops = std::map<DropReason, std::uint64_t>;
using Outcomes = std::vector<WriteOutcome>;

// A failure with this text is retried, and the batch is spooled once its attempts run out. The two
// texts below refuse the content itself, so such a batch gets one attempt and never reaches the
// spool.
const std::string kConnectionRefused = "connection refused";
const std::string kUnparsable = "unable to parse 'm value=': missing field value";
const std::string kConflict = "partial write: field type conflict: input field \"value\" dropped=1";
// Logged after each failed attempt, the last one included: five attempts leave five of these
// lines.
const std::string kRetryLine = "warning Retrying writing batch err: " + kConnectionRefused;
// With a spool in place this line is expected only where the spool did not take the batch after
// its last attempt, because collection is stopped or the append failed.
const std::string kDroppedLine =
    "error <tsdb> Batch Write error , batch is dropped.Changing state to LOST_CONNECTION " +
    kConnectionRefused;

// Five times `first` (the attempts of a batch, or their retry lines), then `then`.
Names fiveThen(const std::string& first, Names then = {}) {
  // The length follows kWriteAttempts, but the cases spell out 5 failures to use up a batch's
  // attempts, so a change of the constant needs a change there too.
  Names out(BatchWriter::kWriteAttempts, first);
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

// The 7 in the text is the process id that make() gives both the writer and its spool.
std::string spooledLine(const std::string& rp, std::size_t points, const std::string& why) {
  return fmt::format("warning <tsdb> Spooled batch of {} points for {} procID=7: {}", points, rp,
                     why);
}
// Covers a batch that used up its attempts and also one that got a single attempt while the
// storage was already away; the log line is the same for both.
std::string spooledAway(const std::string& rp, std::size_t points) {
  return spooledLine(rp, points, "write failed, state LOST_CONNECTION err: " + kConnectionRefused);
}

// Wires a writer to an in-memory storage and spool that the test keeps hold of, so it can steer
// failures and read the results. The writer is a local of each test and so is gone before these
// members, which its outcome callback uses through `this`.
class BatchWriterSpoolTest : public ::testing::Test {
 protected:
  // No probes unless a test asks for them: the attempts of each case are exactly its own.
  static constexpr BatchWriterOptions kOptions{.retryPause = 1ms, .probePause = 1h};

  // The writer gets the storage and counters that are current at this call, so a case that
  // replaces them must do so before calling make(). The spool is handed over as a copy of spool_,
  // yet the tests read the writer's work from spool_ itself: copies of a MemorySpool have to share
  // their contents.
  std::unique_ptr<BatchWriter> make(BatchWriterOptions options = kOptions) {
    auto kept = std::make_shared<BatchSpool>(7, std::make_unique<MemorySpool>(spool_), counters_,
                                             collectionStopped_);
    return std::make_unique<BatchWriter>(
        7, storage_,
        [this](WriteOutcome o) {
          std::lock_guard lock(mu_);
          outcomes_.push_back(o);
        },
        options, counters_, kept);
  }
  // Returns a copy taken under the lock, because the callback may append while a test is still
  // polling.
  Outcomes outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }
  // Reasons with a zero count are left out, so comparing the map with the expected one also proves
  // that nothing was counted under another reason.
  Drops drops() const {
    Drops out;
    // Relies on the DropReason values running from 0 to kDropReasonCount - 1 without gaps.
    for (std::size_t r = 0; r < kDropReasonCount; ++r) {
      const auto reason = static_cast<DropReason>(r);
      if (counters_->Dropped(reason) > 0) out[reason] = counters_->Dropped(reason);
    }
    return out;
  }

  std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
  MemorySpool spool_;
  std::shared_ptr<ProcessCounters> counters_ = std::make_shared<ProcessCounters>();
  // The same flag object serves all cases of a test, so each case has to store its own value.
  // While it is true the spool takes no batch, and the batch is lost as it would be without a
  // spool.
  std::shared_ptr<std::atomic<bool>> collectionStopped_ = std::make_shared<std::atomic<bool>>();
  // Guards outcomes_ between the writer's callback and the test.
  std::mutex mu_;
  Outcomes outcomes_;
};

// Batches the storage does not take, one after the other: spooled, or dropped as without a spool.
TEST_F(BatchWriterSpoolTest, WhatBecomesOfBatchesTheStorageDoesNotTake) {
  struct Step {
    std::string rp;
    std::size_t points;
    // How many of the next writes fail. The first batch needs 5 to run out of attempts; after that
    // the storage counts as away and a batch gets one attempt, so 1 is enough.
    std::size_t failures;
    std::string text = kConnectionRefused;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t spoolBytes = UINT64_MAX;  // the spool's bound
    bool collectionStopped = false;
    std::size_t failingAppends = 0;
    // The retention policy of each write attempt, in order, failed ones included. The policy name
    // serves as the batch's identity throughout these tests.
    Names attempts;
    Names held;
    // Points the spool ever took, not what it still holds: in the full-spool case this is 2 + 2 +
    // 3 = 7, although the 2 points of the first batch were pushed out again and count as dropped
    // too.
    std::uint64_t spooled;
    Drops dropped;
    Outcomes outcomes;
    Names lines;
  } kCases[] = {
      {.name = "attempts run out",
       .steps = {{"a", 2, 5}},
       .attempts = fiveThen("a"),
       .held = {"a"},
       .spooled = 2,
       .outcomes = {WriteOutcome::LostConnection},
       .lines = fiveThen(kRetryLine, {spooledAway("a", 2)})},
      {.name = "storage away: one attempt each",
       .steps = {{"a", 2, 5}, {"b", 3, 1}, {"c", 1, 1}},
       .attempts = fiveThen("a", {"b", "c"}),
       .held = {"a", "b", "c"},
       .spooled = 6,
       .outcomes = {WriteOutcome::LostConnection, WriteOutcome::LostConnection,
                    WriteOutcome::LostConnection},
       .lines =
           fiveThen(kRetryLine, {spooledAway("a", 2), spooledAway("b", 3), spooledAway("c", 1)})},
      {.name = "refused content",
       .steps = {{"a", 2, 1, kUnparsable}},
       .attempts = {"a"},
       .spooled = 0,
       .dropped = {{DropReason::ParseError, 2}},
       .outcomes = {WriteOutcome::Rejected},
       .lines = {"error <tsdb> Batch Write error , unable to parse packet err: " + kUnparsable}},
      {.name = "refused content while the storage is away",
       .steps = {{"a", 2, 5}, {"b", 3, 1, kConflict}},
       .attempts = fiveThen("a", {"b"}),
       .held = {"a"},
       .spooled = 2,
       .dropped = {{DropReason::FieldTypeConflict, 3}},
       .outcomes = {WriteOutcome::LostConnection, WriteOutcome::Rejected},
       .lines = fiveThen(kRetryLine, {spooledAway("a", 2),
                                      "error <tsdb> Field type conflict err: " + kConflict})},
      {.name = "collection stopped for the disk",
       .steps = {{"a", 2, 5}},
       .collectionStopped = true,
       .attempts = fiveThen("a"),
       .spooled = 0,
       .dropped = {{DropReason::BatchAttempts, 2}},
       .outcomes = {WriteOutcome::LostConnection},
       .lines = fiveThen(kRetryLine, {kDroppedLine})},
      {.name = "spool full: the oldest go",
       .steps = {{"a", 2, 5}, {"b", 2, 1}, {"c", 3, 1}},
       .spoolBytes = 5 * MemorySpool::kBytesPerPoint,
       .attempts = fiveThen("a", {"b", "c"}),
       .held = {"b", "c"},
       .spooled = 7,
       .dropped = {{DropReason::SpoolFull, 2}},
       .outcomes = {WriteOutcome::LostConnection, WriteOutcome::LostConnection,
                    WriteOutcome::LostConnection},
       .lines = fiveThen(
           kRetryLine,
           {spooledAway("a", 2), spooledAway("b", 2),
            "error <tsdb> Spool of procID=7 is full: dropped the 1 oldest batches, 2 points "
            "lost",
            spooledAway("c", 3)})},
      {.name = "batch larger than the spool",
       .steps = {{"a", 3, 5}},
       .spoolBytes = 2 * MemorySpool::kBytesPerPoint,
       .attempts = fiveThen("a"),
       .spooled = 0,
       .dropped = {{DropReason::SpoolFull, 3}},
       .outcomes = {WriteOutcome::LostConnection},
       .lines = fiveThen(kRetryLine,
                         {"error <tsdb> Batch of 3 points for a procID=7 is larger than the spool, "
                          "dropped"})},
      {.name = "spool fails",
       .steps = {{"a", 2, 5}},
       .failingAppends = 1,
       .attempts = fiveThen("a"),
       .spooled = 0,
       .dropped = {{DropReason::BatchAttempts, 2}},
       .outcomes = {WriteOutcome::LostConnection},
       .lines = fiveThen(
           kRetryLine,
           {"error <tsdb> Can't spool batch of 2 points for a procID=7 err: disk I/O error",
            kDroppedLine})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    storage_ = std::make_shared<MemoryStorage>();
    // With room for 5 points, batches of 2 and 2 fit; the next one of 3 would make 7, so the
    // oldest goes and 2 + 3 fills the bound exactly. A batch of 3 against a bound of 2 can't fit
    // even in an empty spool and is dropped outright.
    spool_ = MemorySpool(c.spoolBytes);
    spool_.FailAppends(c.failingAppends);
    counters_ = std::make_shared<ProcessCounters>();
    collectionStopped_->store(c.collectionStopped);
    outcomes_.clear();
    LogCapture logs(brix::log::Level::Warning);
    auto writer = make();
    for (const Step& step : c.steps) {
      // Set before Submit, since the writer may try the batch at once.
      storage_->FailWrites(step.failures, step.text);
      writer->Submit(BatchOf(step.rp, step.points));
      // Each step has to be finished before the next sets its failures, or those would hit the
      // wrong batch. Idle here means no live batch is left; batches held in the spool don't count.
      ASSERT_TRUE(writer->WaitIdleForTest(5s));
    }
    // Destroying the writer before the checks makes them cover whatever its shutdown does as well.
    writer.reset();
    EXPECT_EQ(storage_->Attempts(), c.attempts);
    EXPECT_EQ(spool_.Held(), c.held);
    EXPECT_EQ(counters_->PointsSpooled(), c.spooled);
    // The counter has to follow the spool's real size, also after batches were pushed out or
    // refused.
    EXPECT_EQ(counters_->SpoolBytes(), spool_.Bytes());
    EXPECT_EQ(drops(), c.dropped);
    EXPECT_EQ(outcomes(), c.outcomes);
    EXPECT_EQ(logs.Lines(), c.lines);
  }
}

// A batch the bound pushes out is spooled at once, also while the writer pauses between the
// attempts of another.
TEST_F(BatchWriterSpoolTest, BatchPushedOutByTheBoundIsSpooledDuringARetryPause) {
  LogCapture logs(brix::log::Level::Warning);
  // Far more failures than the test can use up, so the storage stays away throughout.
  storage_->FailWrites(1000, kConnectionRefused);
  auto writer = make({.retryPause = 1h, .maxWaitingBatches = 2, .probePause = 1h});
  writer->Submit(BatchOf("a", 1));
  // Waits until the first batch is being tried. From then on it is no longer one of the waiting
  // batches, and the bound of 2 applies to the following three alone: the last of them pushes out
  // "b".
  ASSERT_TRUE(Eventually([&] { return storage_->WriteCalls() == 1; }));
  for (const char* rp : {"b", "c", "d"}) writer->Submit(BatchOf(rp, 4));
  ASSERT_TRUE(Eventually([&] { return spool_.Held() == Names{"b"}; }));
  EXPECT_EQ(writer->WaitingForTest(), 2u);
  EXPECT_EQ(counters_->PointsSpooled(), 4u);
  // A batch that reached the spool is not lost, so the bound counts no drop for it.
  EXPECT_EQ(counters_->Dropped(DropReason::WaitingBound), 0u);
  EXPECT_TRUE(logs.Contains(spooledLine("b", 4, "too many batches waiting to be written")));
  EXPECT_EQ(storage_->WriteCalls(), 1u) << "the pause goes on";
}

// Replay starts with the writer, oldest first; a live batch waits for at most one spooled one.
TEST_F(BatchWriterSpoolTest, ReplayGoesOldestFirstTakingTurnsWithLiveBatches) {
  // Preloaded before the writer exists, because replay begins as soon as it does.
  for (const char* rp : {"s1", "s2", "s3"}) spool_.Preload(BatchOf(rp, 2));
  // Holds the first replayed batch in its write until both live ones are waiting. Without this the
  // writer could replay "s2" before "l1" was submitted, and the order would vary from run to run.
  storage_->HoldWrites(true);
  auto writer = make();
  ASSERT_TRUE(Eventually([&] { return storage_->WriteCalls() == 1; }));
  writer->Submit(BatchOf("l1", 1));
  writer->Submit(BatchOf("l2", 1));
  storage_->HoldWrites(false);
  // Both conditions are needed: an empty spool says nothing about live batches, and an idle writer
  // may still have spooled ones to replay.
  ASSERT_TRUE(Eventually([&] { return spool_.Held().empty() && writer->WaitIdleForTest(0ms); }));
  EXPECT_EQ(storage_->Attempts(), (Names{"s1", "l1", "s2", "l2", "s3"}));
  EXPECT_EQ(outcomes(),
            (Outcomes{WriteOutcome::Replayed, WriteOutcome::Written, WriteOutcome::Replayed,
                      WriteOutcome::Written, WriteOutcome::Replayed}));
  EXPECT_EQ(counters_->PointsReplayed(), 6u);
  // Replayed points count as written under their own target too, next to the separate count of
  // replayed points.
  EXPECT_EQ(counters_->PointsWritten(),
            (std::map<std::string, std::uint64_t>{
                {"l1", 1}, {"l2", 1}, {"s1", 2}, {"s2", 2}, {"s3", 2}}));
}

// Replay of what an earlier run spooled, by the storage's answer: a batch leaves the spool only
// once the storage took it or refused its content.
TEST_F(BatchWriterSpoolTest, ReplayByTheStoragesAnswer) {
  const struct {
    const char* name;
    std::size_t failures;
    std::string text;
    // What the spool reports as damaged when it is read. Those points become a drop of their own
    // and leave the intact batches alone: both are still replayed, 2 + 3 = 5 points.
    spool::DamageTally damaged;
    Names held;
    std::uint64_t replayed;
    Drops dropped;
    Outcomes outcomes;
    Names lines;
  } kCases[] = {
      {"taken", 0, "", {}, {}, 5, {}, {WriteOutcome::Replayed, WriteOutcome::Replayed}, {}},
      {"refused content",
       1,
       kUnparsable,
       {},
       {},
       3,
       {{DropReason::ParseError, 2}},
       {WriteOutcome::Rejected, WriteOutcome::Replayed},
       {"error <tsdb> Batch Write error , unable to parse packet err: " + kUnparsable}},
      {"storage away",
       1000,
       kConnectionRefused,
       {},
       {"s1", "s2"},
       0,
       {},
       {WriteOutcome::LostConnection},
       {"warning <tsdb> Replaying a spooled batch failed procID=7 err: " + kConnectionRefused}},
      {"damaged record met on the way",
       0,
       "",
       {.records = 2, .points = 9},
       {},
       5,
       {{DropReason::SpoolDamaged, 9}},
       {WriteOutcome::Replayed, WriteOutcome::Replayed},
       {"error <tsdb> Spool of procID=7 held 2 damaged batches: removed, 9 points lost"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    storage_ = std::make_shared<MemoryStorage>();
    spool_ = MemorySpool();
    spool_.Preload(BatchOf("s1", 2));
    spool_.Preload(BatchOf("s2", 3));
    spool_.DamageOnRead(c.damaged);
    counters_ = std::make_shared<ProcessCounters>();
    outcomes_.clear();
    storage_->FailWrites(c.failures, c.text);
    LogCapture logs(brix::log::Level::Warning);
    auto writer = make();
    // Nothing was submitted, so an idle writer would prove nothing; the number of reported
    // outcomes shows that replay got as far as the case expects.
    ASSERT_TRUE(Eventually([&] { return outcomes().size() == c.outcomes.size(); }));
    writer.reset();
    EXPECT_EQ(spool_.Held(), c.held);
    EXPECT_EQ(counters_->PointsReplayed(), c.replayed);
    // These batches were in the spool beforehand, so replaying them, or failing to, must not count
    // as spooling.
    EXPECT_EQ(counters_->PointsSpooled(), 0u);
    EXPECT_EQ(drops(), c.dropped);
    EXPECT_EQ(outcomes(), c.outcomes);
    EXPECT_EQ(logs.Lines(), c.lines);
  }
}

// With no live batch to try, a probe every probePause finds the storage back.
TEST_F(BatchWriterSpoolTest, ProbesFindTheStorageBackWithoutLiveData) {
  spool_.Preload(BatchOf("s1", 2));
  spool_.Preload(BatchOf("s2", 1));
  storage_->FailWrites(1000, kConnectionRefused);
  LogCapture logs(brix::log::Level::Warning);
  // With a retry pause of an hour, repeated attempts within the test can come only from the
  // probes.
  auto writer = make({.retryPause = 1h, .probePause = 5ms});
  // Four calls mean the first replay and at least three probes have failed, enough to show below
  // that neither the outcome nor the warning is repeated for each failure.
  ASSERT_TRUE(Eventually([&] { return storage_->WriteCalls() >= 4; }));
  EXPECT_EQ(spool_.Held(), (Names{"s1", "s2"})) << "a failed replay leaves the batch";
  EXPECT_EQ(outcomes(), Outcomes{WriteOutcome::LostConnection}) << "one state change";
  // Replaces the failures still outstanding, so the next probe succeeds and both batches follow.
  storage_->FailWrites(0, "");
  ASSERT_TRUE(Eventually([&] { return spool_.Held().empty(); }));
  EXPECT_EQ(outcomes(), (Outcomes{WriteOutcome::LostConnection, WriteOutcome::Replayed,
                                  WriteOutcome::Replayed}));
  EXPECT_EQ(counters_->PointsReplayed(), 3u);
  EXPECT_EQ(logs.Lines(), Names{"warning <tsdb> Replaying a spooled batch failed procID=7 err: " +
                                kConnectionRefused});
}

// Stop keeps the batch it cut short, the waiting ones and the open batches it is given, within
// its limit; without a spool they would be discarded.
TEST_F(BatchWriterSpoolTest, StopSpoolsWhatIsLeftWithinItsLimit) {
  const std::string kWhy = "the process stopped before it was written";
  const struct {
    const char* name;
    // The time Stop may spend on spooling. With 0ms nothing is saved, and the loss is reported in
    // one line: 4 batches of 1 + 2 + 3 + 4 = 10 points.
    std::chrono::milliseconds limit;
    bool collectionStopped;
    // The batch cut short comes first, then the waiting one, then the open ones in the order
    // given, so a later replay keeps the order of submission.
    Names held;
    Names lines;
  } kCases[] = {
      {"spooled",
       1s,
       false,
       {"a", "b", "open1", "open2"},
       {spooledLine("a", 1, kWhy), spooledLine("b", 2, kWhy), spooledLine("open1", 3, kWhy),
        spooledLine("open2", 4, kWhy)}},
      {"out of time",
       0ms,
       false,
       {},
       {"warning <tsdb> Writer of procID=7 stopped: 4 batches of 10 points not written"}},
      {"collection stopped for the disk",
       1s,
       true,
       {},
       {"warning <tsdb> Writer of procID=7 stopped: 4 batches of 10 points not written"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    storage_ = std::make_shared<MemoryStorage>();
    spool_ = MemorySpool();
    collectionStopped_->store(c.collectionStopped);
    storage_->FailWrites(1000, kConnectionRefused);
    // The long pauses keep "a" between its first and second attempt until Stop is called.
    auto writer = make({.retryPause = 1h, .probePause = 1h, .stopSpoolLimit = c.limit});
    writer->Submit(BatchOf("a", 1));
    ASSERT_TRUE(Eventually([&] { return storage_->WriteCalls() == 1; }));  // a pauses
    writer->Submit(BatchOf("b", 2));
    LogCapture logs(brix::log::Level::Warning);
    const auto began = std::chrono::steady_clock::now();
    std::vector<storage::PointBatch> open;
    open.push_back(BatchOf("open1", 3));
    open.push_back(BatchOf("open2", 4));
    writer->Stop(std::move(open));
    // Stop has to break off the hour-long retry pause, not sit it out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_TRUE(writer->WaitIdleForTest(0ms));
    EXPECT_EQ(spool_.Held(), c.held);
    EXPECT_EQ(logs.Lines(), c.lines);
    // Stop makes no last attempt at the storage: the single call is the one "a" made before.
    EXPECT_EQ(storage_->WriteCalls(), 1u);
  }
}

}  // namespace
}  // namespace skelmor::pipeline
