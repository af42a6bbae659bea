// The spool's store: append, replay oldest first, removal after confirmation, reopening, and the
// bound on disk with eviction of the oldest batches.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "spool/spool.hpp"
#include "spool_fixture.hpp"
#include "support/child_process.hpp"

namespace skelmor::spool {
namespace {

namespace fs = std::filesystem;
using namespace skelmor::spool::testing;
using skelmor::testing::TempDir;

constexpr std::uint64_t kRoomy = 64 * 1024 * 1024;

std::unique_ptr<Spool> openSpool(const fs::path& path, std::uint64_t maxBytes) {
  DamageTally damaged;
  auto spool = Spool::Open(path.string(), maxBytes, damaged);
  EXPECT_TRUE(spool.has_value()) << spool.error().Text();
  EXPECT_EQ(damaged.records, 0u);
  return spool ? std::move(*spool) : nullptr;
}

// One step of a store scenario: append batch `batch`, confirm (remove) the oldest after reading
// it, remove an id that is not there, or close and open the spool again.
enum class Op { Append, ConfirmOldest, RemoveAbsent, Reopen };
struct Step {
  Op op;
  int batch = 0;
};

TEST(SqliteSpoolTest, StoreScenarios) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> held;  // the numbers of the batches left, oldest first
  } kCases[] = {
      {"an empty spool holds nothing", {}, {}},
      {"appends replay oldest first",
       {{Op::Append, 1}, {Op::Append, 2}, {Op::Append, 3}},
       {1, 2, 3}},
      {"a confirmed batch is gone",
       {{Op::Append, 1}, {Op::Append, 2}, {Op::ConfirmOldest}, {Op::Append, 3}},
       {2, 3}},
      {"removing an absent id changes nothing",
       {{Op::Append, 1}, {Op::RemoveAbsent}, {Op::Append, 2}},
       {1, 2}},
      {"a reopened spool keeps everything",
       {{Op::Append, 1}, {Op::Append, 2}, {Op::Reopen}, {Op::Append, 3}, {Op::Reopen}},
       {1, 2, 3}},
      {"a confirmation survives reopening",
       {{Op::Append, 1}, {Op::Append, 2}, {Op::ConfirmOldest}, {Op::Reopen}},
       {2}},
      {"a drained spool takes batches again",
       {{Op::Append, 1}, {Op::ConfirmOldest}, {Op::Reopen}, {Op::Append, 2}},
       {2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir("skelmor-spool");
    const fs::path path = dir.Path() / "spool" / "batches.db";  // the folder is made
    auto spool = openSpool(path, kRoomy);
    ASSERT_TRUE(spool);
    std::int64_t lastId = 0;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::Append: {
          auto evicted = spool->Append(NumberedBatch(step.batch));
          ASSERT_TRUE(evicted.has_value()) << evicted.error().Text();
          EXPECT_EQ(evicted->batches, 0u);
          break;
        }
        case Op::ConfirmOldest: {
          DamageTally damaged;
          auto oldest = spool->Oldest(damaged);
          ASSERT_TRUE(oldest.has_value() && oldest->has_value());
          EXPECT_GT((*oldest)->id, lastId);
          lastId = (*oldest)->id;
          ASSERT_TRUE(spool->Remove((*oldest)->id).has_value());
          break;
        }
        case Op::RemoveAbsent:
          ASSERT_TRUE(spool->Remove(999999).has_value());
          break;
        case Op::Reopen:
          spool.reset();
          spool = openSpool(path, kRoomy);
          ASSERT_TRUE(spool);
          break;
      }
    }
    EXPECT_EQ(spool->Batches(), c.held.size());
    EXPECT_EQ(spool->Points(), c.held.size() * NumberedBatch(0).Points.size());
    EXPECT_EQ(spool->Bytes(), DiskBytes(path));
    // Each batch comes back whole, and reading does not remove it.
    DamageTally damaged;
    auto oldest = spool->Oldest(damaged);
    ASSERT_TRUE(oldest.has_value());
    ASSERT_EQ(oldest->has_value(), !c.held.empty());
    if (!c.held.empty()) ExpectSameBatch(NumberedBatch(c.held.front()), (*oldest)->batch);
    EXPECT_EQ(Drain(*spool, damaged), c.held);
    EXPECT_EQ(damaged.records, 0u);
    EXPECT_EQ(spool->Batches(), 0u);
    EXPECT_EQ(spool->Points(), 0u);
  }
}

TEST(SqliteSpoolTest, IdsAreNeverReused) {
  // The writer may still hold the id of a batch that is gone; a newer batch must not take it.
  TempDir dir("skelmor-spool");
  const fs::path path = dir.Path() / "batches.db";
  auto spool = openSpool(path, kRoomy);
  ASSERT_TRUE(spool->Append(NumberedBatch(1)).has_value());
  DamageTally damaged;
  const std::int64_t first = (*spool->Oldest(damaged))->id;
  ASSERT_TRUE(spool->Remove(first).has_value());
  spool.reset();
  spool = openSpool(path, kRoomy);
  ASSERT_TRUE(spool->Append(NumberedBatch(2)).has_value());
  ASSERT_TRUE(spool->Remove(first).has_value());
  EXPECT_EQ(Drain(*spool, damaged), std::vector<int>{2});
}

// Appends batches 1..count to a spool bounded to `maxBytes`, checking the bound after each.
struct Filled {
  std::vector<int> held;
  std::uint64_t evictedBatches = 0;
  std::uint64_t evictedPoints = 0;
  std::uint64_t largestBytes = 0;
};

Filled fill(Spool& spool, const fs::path& path, std::uint64_t maxBytes, int count, int points,
            int textBytes) {
  Filled filled;
  // Meanwhile the files are watched, so that the bound holds also while a batch is written and
  // checkpointed. The database is measured before its log: the database only grows while the log
  // holds the new pages, so the sum never shows more than the files took at once.
  std::atomic<std::uint64_t> largestSeen{0};
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::error_code ec;
      std::uint64_t bytes = fs::file_size(path, ec);
      if (ec) bytes = 0;
      const std::uint64_t log = fs::file_size(path.string() + "-wal", ec);
      if (!ec) bytes += log;
      if (bytes > largestSeen) largestSeen = bytes;
      std::this_thread::yield();
    }
  });
  for (int n = 1; n <= count; ++n) {
    auto evicted = spool.Append(NumberedBatch(n, points, textBytes));
    EXPECT_TRUE(evicted.has_value()) << evicted.error().Text();
    if (!evicted) break;
    filled.evictedBatches += evicted->batches;
    filled.evictedPoints += evicted->points;
    EXPECT_LE(DiskBytes(path), maxBytes) << "after batch " << n;
    EXPECT_EQ(spool.Bytes(), DiskBytes(path));
    filled.largestBytes = std::max(filled.largestBytes, spool.Bytes());
  }
  watcher.request_stop();
  watcher.join();
  EXPECT_LE(largestSeen.load(), maxBytes) << "while writing";
  EXPECT_FALSE(fs::exists(path.string() + "-shm"));
  return filled;
}

TEST(SqliteSpoolTest, TheBoundEvictsTheOldestAndKeepsTheNewest) {
  const struct {
    const char* name;
    std::uint64_t maxBytes;
    int points;     // per batch
    int textBytes;  // per point
  } kCases[] = {
      {"small batches in a small bound", 160 * 1024, 20, 200},
      {"batches of several pages", 512 * 1024, 200, 300},
      {"batches near half the bound", 1024 * 1024, 400, 1000},
  };
  constexpr int kAppended = 40;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir("skelmor-spool");
    const fs::path path = dir.Path() / "batches.db";
    auto spool = openSpool(path, c.maxBytes);
    const Filled filled = fill(*spool, path, c.maxBytes, kAppended, c.points, c.textBytes);
    EXPECT_GT(filled.evictedBatches, 0u);
    EXPECT_EQ(filled.evictedPoints, filled.evictedBatches * static_cast<std::uint64_t>(c.points));
    EXPECT_EQ(spool->Batches() + filled.evictedBatches, static_cast<std::size_t>(kAppended));
    EXPECT_EQ(spool->Points(), spool->Batches() * static_cast<std::uint64_t>(c.points));

    spool.reset();
    spool = openSpool(path, c.maxBytes);
    DamageTally damaged;
    const std::vector<int> held = Drain(*spool, damaged);
    // The newest batches, in order, up to the last one appended.
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back(), kAppended);
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(held[i], held[i - 1] + 1);
    EXPECT_EQ(static_cast<std::uint64_t>(held.front() - 1), filled.evictedBatches);
    // Drained, the files shrink back.
    EXPECT_LT(spool->Bytes(), filled.largestBytes / 4);
    EXPECT_EQ(spool->Bytes(), DiskBytes(path));
  }
}

TEST(SqliteSpoolTest, ASmallerBoundAtOpeningIsMetByTheNextAppend) {
  TempDir dir("skelmor-spool");
  const fs::path path = dir.Path() / "batches.db";
  auto spool = openSpool(path, kRoomy);
  fill(*spool, path, kRoomy, 30, 100, 300);
  spool.reset();
  spool = openSpool(path, 256 * 1024);
  auto evicted = spool->Append(NumberedBatch(31, 100, 300));
  ASSERT_TRUE(evicted.has_value()) << evicted.error().Text();
  EXPECT_GT(evicted->batches, 0u);
  EXPECT_LE(DiskBytes(path), 256u * 1024);
  DamageTally damaged;
  EXPECT_EQ(Drain(*spool, damaged).back(), 31);
}

TEST(SqliteSpoolTest, ABatchBiggerThanTheBoundIsRefused) {
  TempDir dir("skelmor-spool");
  const fs::path path = dir.Path() / "batches.db";
  auto spool = openSpool(path, 128 * 1024);
  ASSERT_TRUE(spool->Append(NumberedBatch(1)).has_value());
  const std::uint64_t before = spool->Bytes();
  auto refused = spool->Append(NumberedBatch(2, 500, 400));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Kind(), brix::ErrorKind::InvalidInput);
  EXPECT_TRUE(refused.error().Text().starts_with("spool: a batch of 500 points needs "))
      << refused.error().Text();
  // Nothing was evicted for it.
  EXPECT_EQ(spool->Batches(), 1u);
  EXPECT_EQ(spool->Bytes(), before);
  DamageTally damaged;
  EXPECT_EQ(Drain(*spool, damaged), std::vector<int>{1});
}

TEST(SqliteSpoolTest, FiguresReadFromAnotherThread) {
  TempDir dir("skelmor-spool");
  const fs::path path = dir.Path() / "batches.db";
  auto spool = openSpool(path, kRoomy);
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done) {
      EXPECT_LE(spool->Points(), 3u * 20);
      (void)spool->Bytes();
      (void)spool->Batches();
    }
  });
  for (int n = 1; n <= 20; ++n) ASSERT_TRUE(spool->Append(NumberedBatch(n)).has_value());
  done = true;
  reader.join();
  EXPECT_EQ(spool->Points(), 60u);
}

}  // namespace
}  // namespace skelmor::spool
