/*
 * Tests the batch writer without a spool, against an in-memory storage that can fail, hold or
 * record writes. A submitted batch ends up stored, refused for its content, or dropped after its
 * last attempt, and each ending is checked by its number of write calls, its reported outcome and
 * its log lines. Further tests cover the bound on waiting batches, stopping, the mapping from
 * error kind to drop reason, and the point counters. Since writing goes on apart from Submit, the
 * tests wait for idleness or for a call count before they check.
 */
#include "pipeline/batch_writer.hpp"

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/memory_storage.hpp"
#include "unit/pipeline/batch_fixture.hpp"

namespace skelmor::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MemoryStorage;

class BatchWriterTest : public ::testing::Test {
 protected:
  // Passes neither counters nor a spool, so a batch that fails for good is simply lost. The
  // default pause of 1ms keeps the retry cases short. The callback locks because it may run while
  // a test reads the outcomes.
  std::unique_ptr<BatchWriter> make(BatchWriterOptions options = {.retryPause = 1ms}) {
    return std::make_unique<BatchWriter>(
        7, storage_,
        [this](WriteOutcome o) {
          std::lock_guard lock(mu_);
          outcomes_.push_back(o);
        },
        options);
  }
  std::vector<WriteOutcome> outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

  // Replaced for each table case so that call counts start at zero; this has to happen before
  // make(), which hands the current storage to the writer.
  std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
  std::mutex mu_;
  std::vector<WriteOutcome> outcomes_;
};

TEST_F(BatchWriterTest, AttemptsLogLinesAndOutcomeByErrorClass) {
  const std::string refused = "Post \"http://127.0.0.1:9/write\": connection refused";
  const std::string conflict =
      R"(partial write: field type conflict: input field "value" on measurement "m" is type string, already exists as type float dropped=1)";
  const std::string parse = R"(unable to parse 'm value=': missing field value)";
  const std::string policy = R"(retention policy not found: gen_nope)";
  const std::string retry = "warning Retrying writing batch err: " + refused;
  const struct {
    std::string name;
    // How many writes fail before the storage accepts again. Two failures lead to three calls and
    // a stored batch; nine are more than the five attempts, so that batch is lost.
    std::size_t failures;
    std::string text;
    std::size_t calls;
    WriteOutcome outcome;
    // Each failed attempt of a retried batch logs one retry line, the fifth included, and only
    // then comes the line for the drop. Refused content logs a single error and no retry.
    std::vector<std::string> lines;
  } kCases[] = {
      {"success", 0, "", 1, WriteOutcome::Written, {}},
      {"passing failures", 2, refused, 3, WriteOutcome::Written, {retry, retry}},
      {"field type conflict",
       1,
       conflict,
       1,
       WriteOutcome::Rejected,
       {"error <tsdb> Field type conflict err: " + conflict}},
      {"unable to parse",
       1,
       parse,
       1,
       WriteOutcome::Rejected,
       {"error <tsdb> Batch Write error , unable to parse packet err: " + parse}},
      {"missing retention policy",
       1,
       policy,
       1,
       WriteOutcome::Rejected,
       {"error <tsdb> Retention policy not found err: " + policy}},
      {"unreachable",
       9,
       refused,
       5,
       WriteOutcome::LostConnection,
       {retry, retry, retry, retry, retry,
        "error <tsdb> Batch Write error , batch is dropped.Changing state to LOST_CONNECTION " +
            refused}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    storage_ = std::make_shared<MemoryStorage>();
    outcomes_.clear();
    storage_->FailWrites(c.failures, c.text);
    LogCapture logs(brix::log::Level::Warning);
    auto writer = make();
    writer->Submit(BatchOf("gen_raw", 2));
    ASSERT_TRUE(writer->WaitIdleForTest(5s));
    EXPECT_EQ(storage_->WriteCalls(), c.calls);
    EXPECT_EQ(outcomes(), std::vector<WriteOutcome>{c.outcome});
    EXPECT_EQ(logs.Lines(), c.lines);
  }
}

TEST_F(BatchWriterTest, TraceLineNamesTheBatch) {
  // At the lowest level used here, so the exact comparison also shows that a successful write logs
  // nothing besides this line.
  LogCapture logs(brix::log::Level::Trace);
  auto writer = make();
  writer->Submit(BatchOf("gen_default", 3));
  ASSERT_TRUE(writer->WaitIdleForTest(5s));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{
                "trace <tsdb> Writing batch size=3 retention_policy=gen_default db=db1 procID=7"});
}

// While the storage hangs, Submit returns at once; beyond the bound the oldest waiting batch goes.
TEST_F(BatchWriterTest, WaitingBatchesAreBoundedDroppingTheOldest) {
  LogCapture logs(brix::log::Level::Error);
  storage_->HoldWrites(true);
  auto writer = make({.retryPause = 1ms, .maxWaitingBatches = 2});
  writer->Submit(BatchOf("first", 1));
  // The first batch must be in its held write before the others arrive. It then no longer counts
  // as waiting: "second" and "third" fill the bound of 2, and "fourth" pushes out "second" with
  // its 4 points.
  ASSERT_TRUE(testing::Eventually([&] { return storage_->WriteCalls() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  writer->Submit(BatchOf("second", 4));
  writer->Submit(BatchOf("third", 1));
  writer->Submit(BatchOf("fourth", 1));
  // The storage is still held at this point, so a Submit that waited for the write would not
  // return in time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(writer->WaitingForTest(), 2u);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "error <tsdb> Too many batches waiting to be written procID=7: "
                              "dropped the oldest retention_policy=second, 4 points lost"});
  storage_->HoldWrites(false);
  ASSERT_TRUE(writer->WaitIdleForTest(5s));
  std::vector<std::string> written;
  for (const auto& b : storage_->Batches()) written.push_back(b.RetentionPolicy);
  EXPECT_EQ(written, (std::vector<std::string>{"first", "third", "fourth"}));
}

TEST_F(BatchWriterTest, StopEndsARetryPauseAtOnceAndWritesNothingMore) {
  storage_->FailWrites(100, "connection refused");
  // The pause is far longer than the time allowed for Stop below, so the test passes only if Stop
  // interrupts it.
  auto writer = make({.retryPause = 60s});
  writer->Submit(BatchOf("gen_raw", 1));
  writer->Submit(BatchOf("gen_default", 1));
  ASSERT_TRUE(testing::Eventually([&] { return storage_->WriteCalls() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  writer->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // A batch submitted after Stop is discarded: it causes no write, no outcome and no waiting work.
  writer->Submit(BatchOf("later", 1));
  EXPECT_EQ(storage_->WriteCalls(), 1u) << "neither the waiting nor a later batch is written";
  EXPECT_TRUE(outcomes().empty());
  EXPECT_TRUE(writer->WaitIdleForTest(0ms));
}

// The storage gives a server's refusal its kind (storage/write_refusal.hpp); the writer decides
// by the kind alone, also when the error reaches it wrapped.
TEST(ClassifyWriteErrorTest, StorageErrorsByDropReason) {
  using enum brix::ErrorKind;
  const struct {
    brix::ErrorKind kind;
    DropReason reason;
  } kCases[] = {
      {Unparsable, DropReason::ParseError},
      {FieldTypeConflict, DropReason::FieldTypeConflict},
      {MissingTarget, DropReason::MissingPolicy},
      // Anything else is retried, and dropped only after the last attempt.
      {Unreachable, DropReason::BatchAttempts},
      {Unauthorized, DropReason::BatchAttempts},
      {NotSupported, DropReason::BatchAttempts},
      {InvalidInput, DropReason::BatchAttempts},
      {Other, DropReason::BatchAttempts},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(brix::ErrorKindName(c.kind));
    // The text is the same for each kind, so only the kind can make the difference.
    const brix::Error error("server text", c.kind);
    EXPECT_EQ(ClassifyWriteError(error), c.reason);
    // Wrapping adds context on the way up and must not hide the kind, or refused content would be
    // retried as if the storage were unreachable.
    EXPECT_EQ(ClassifyWriteError(brix::Error::Wrap(error, "write")), c.reason);
  }
  // The words alone decide nothing.
  EXPECT_EQ(ClassifyWriteError(brix::Error("unable to parse 'm v=': field type conflict")),
            DropReason::BatchAttempts);
}

// Every batch the writer finishes is counted once: stored points by target, or lost points by
// reason (the waiting-batch bound included).
TEST_F(BatchWriterTest, CountsStoredAndLostPoints) {
  auto counters = std::make_shared<ProcessCounters>();
  // Built by hand because make() passes no counters. A bound of 1 lets a single further batch push
  // out the waiting one.
  auto writer = std::make_unique<BatchWriter>(
      7, storage_, [](WriteOutcome) {},
      BatchWriterOptions{.retryPause = 1ms, .maxWaitingBatches = 1}, counters);
  const struct {
    std::size_t failures;
    std::string text;
  } kBatches[] = {
      {0, ""},
      {1, "unable to parse 'm value=': missing field value"},
      {1, "partial write: field type conflict: input field \"value\" dropped=1"},
      {1, "retention policy not found: gen_nope"},
      {9, "connection refused"},
      {2, "connection refused"},  // stored on the third attempt
  };
  // Batch sizes grow from 1 to 6, so a total tells which batch was counted where: 2 points for the
  // parse error, 3 for the type conflict, 4 for the missing policy, 5 for the exhausted attempts.
  std::size_t points = 1;
  for (const auto& b : kBatches) {
    // Sets the number of failures anew and doesn't add to it: the unreachable batch uses 5 of its
    // 9, and the 4 left over must not reach the next batch.
    storage_->FailWrites(b.failures, b.text);
    writer->Submit(BatchOf(points == 6 ? "gen_year" : "gen_default", points));
    ASSERT_TRUE(writer->WaitIdleForTest(5s));
    ++points;
  }
  storage_->HoldWrites(true);
  writer->Submit(BatchOf("gen_raw", 1));
  // The calls so far are 1 + 1 + 1 + 1 + 5 + 3 = 12, so the thirteenth is the held write. Waiting
  // for it makes sure this batch is in progress and can't be the one pushed out.
  ASSERT_TRUE(testing::Eventually([&] { return storage_->WriteCalls() == 13; }));
  writer->Submit(BatchOf("gen_raw", 7));  // waits behind the held write
  writer->Submit(BatchOf("gen_raw", 8));  // evicts it
  storage_->HoldWrites(false);
  ASSERT_TRUE(writer->WaitIdleForTest(5s));

  // The target "gen_raw" has 1 + 8 = 9 points: the held batch and the one that replaced the batch
  // of 7.
  EXPECT_EQ(counters->PointsWritten(), (std::map<std::string, std::uint64_t>{
                                           {"gen_default", 1}, {"gen_raw", 9}, {"gen_year", 6}}));
  // Stored are the first and sixth batches of the table and two of the three sent to "gen_raw".
  EXPECT_EQ(counters->BatchesWritten(), 4u);
  EXPECT_EQ(counters->Dropped(DropReason::ParseError), 2u);
  EXPECT_EQ(counters->Dropped(DropReason::FieldTypeConflict), 3u);
  EXPECT_EQ(counters->Dropped(DropReason::MissingPolicy), 4u);
  EXPECT_EQ(counters->Dropped(DropReason::BatchAttempts), 5u);
  EXPECT_EQ(counters->Dropped(DropReason::WaitingBound), 7u);
}

}  // namespace
}  // namespace skelmor::pipeline
