// A damaged spool still opens: the intact batches come back, the damaged ones are counted, and a
// file that is no database is set aside. Each case damages the files of a spool of kBatches batches
// the way a power cut, a failing card or a stray write would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "spool/spool.hpp"
#include "spool/spool_record.hpp"
#include "spool_fixture.hpp"
#include "support/child_process.hpp"

namespace skelmor::spool {
namespace {

namespace fs = std::filesystem;
using namespace skelmor::spool::testing;
using skelmor::testing::ReadFile;
using skelmor::testing::TempDir;
using skelmor::testing::WriteFile;

constexpr int kBatches = 12;
constexpr int kPoints = 40;
constexpr std::uint64_t kBound = 64 * 1024 * 1024;

storage::PointBatch batchNo(int n) { return NumberedBatch(n, kPoints, 200); }

void flip(std::string& bytes, std::size_t at, std::size_t count) {
  for (std::size_t i = at; i < at + count && i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(~bytes[i]);
  }
}

std::string garbage(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 7919 + 13) % 251));
  return bytes;
}

// Where the stored bytes of batch `n` start in the database file (the payload as packed).
std::size_t payloadOffset(const std::string& file, int n) {
  RecordPacker packer;
  auto record = packer.Pack(batchNo(n));
  EXPECT_TRUE(record.has_value());
  // The first page's worth is enough to find it: overflow pages hold the rest elsewhere.
  const std::string head = record->payload.substr(0, 512);
  const std::size_t at = file.find(head);
  EXPECT_NE(at, std::string::npos);
  return at;
}

// The expectations of a case; `held` and `damaged` unset where the damage is not exact (which
// rows a cut page held depends on SQLite's layout): then every batch is either back or lost.
struct Outcome {
  std::optional<std::vector<int>> held;
  std::optional<std::uint64_t> damagedRecords;
  bool setAside = false;
  bool somethingLost = true;
  bool everyBatchAccounted = true;  // held or counted as damaged (none confirmed)
};

std::vector<int> allBut(std::initializer_list<int> lost) {
  std::vector<int> numbers;
  for (int n = 1; n <= kBatches; ++n) {
    if (std::find(lost.begin(), lost.end(), n) == lost.end()) numbers.push_back(n);
  }
  return numbers;
}

class SpoolDamageTest : public ::testing::Test {
 public:
  // A spool of kBatches batches, closed, with the files of `confirmed` removals left in its log:
  // the log is copied while the spool is open, as a power cut would leave it.
  void makeSpool(int confirmed = 0) {
    DamageTally damaged;
    auto spool = Spool::Open(path_.string(), kBound, damaged);
    ASSERT_TRUE(spool.has_value());
    for (int n = 1; n <= kBatches; ++n) ASSERT_TRUE((*spool)->Append(batchNo(n)).has_value());
    if (confirmed == 0) return;
    for (int i = 0; i < confirmed; ++i) {
      auto oldest = (*spool)->Oldest(damaged);
      ASSERT_TRUE(oldest.has_value() && oldest->has_value());
      ASSERT_TRUE((*spool)->Remove((*oldest)->id).has_value());
    }
    ASSERT_GT(fs::file_size(wal()), 0u) << "the removals should still be in the log";
    crashCopy_ = {ReadFile(path_), ReadFile(wal())};
  }

  // Replaces the spool's files by the copy made while it was open.
  void restoreCrashCopy() {
    WriteFile(path_, crashCopy_.first);
    WriteFile(wal(), crashCopy_.second);
  }

  std::string wal() const { return path_.string() + "-wal"; }

 protected:
  TempDir dir_{"skelmor-spool-damage"};
  fs::path path_ = dir_.Path() / "batches.db";
  std::pair<std::string, std::string> crashCopy_;
};

TEST_F(SpoolDamageTest, ADamagedSpoolOpensAndCountsWhatItLost) {
  const struct {
    const char* name;
    int confirmed;  // removals left in the log (makeSpool)
    std::function<void(SpoolDamageTest&, const fs::path&)> damage;
    Outcome outcome;
  } kCases[] = {
      {"flipped bytes in the middle of a record",
       0,
       [](SpoolDamageTest&, const fs::path& db) {
         std::string file = ReadFile(db);
         flip(file, payloadOffset(file, 6) + 100, 8);
         WriteFile(db, file);
       },
       {.held = allBut({6}), .damagedRecords = 1}},
      {"flipped bytes in the middle of the file",
       0,
       [](SpoolDamageTest&, const fs::path& db) {
         std::string file = ReadFile(db);
         flip(file, file.size() / 2, 64);
         WriteFile(db, file);
       },
       {.setAside = true}},
      {"a torn tail",
       0,
       [](SpoolDamageTest&, const fs::path& db) {
         fs::resize_file(db, fs::file_size(db) * 2 / 3 + 100);
       },
       {.setAside = true}},
      {"a file cut to nothing",
       0,
       [](SpoolDamageTest&, const fs::path& db) { WriteFile(db, ""); },
       {.held = std::vector<int>{}, .damagedRecords = 0, .everyBatchAccounted = false}},
      {"a file of garbage",
       0,
       [](SpoolDamageTest&, const fs::path& db) { WriteFile(db, garbage(64 * 1024)); },
       {.held = std::vector<int>{},
        .damagedRecords = 0,
        .setAside = true,
        .everyBatchAccounted = false}},
      {"a ruined schema page",
       0,
       [](SpoolDamageTest&, const fs::path& db) {
         std::string file = ReadFile(db);
         flip(file, 100, 400);
         WriteFile(db, file);
       },
       {.held = std::vector<int>{},
        .damagedRecords = 0,
        .setAside = true,
        .everyBatchAccounted = false}},
      {"a log torn in its last removal",
       2,
       [](SpoolDamageTest& test, const fs::path& db) {
         test.restoreCrashCopy();
         fs::resize_file(db.string() + "-wal", fs::file_size(db.string() + "-wal") - 100);
       },
       {.held = allBut({1}),
        .damagedRecords = 0,
        .somethingLost = false,
        .everyBatchAccounted = false}},
      {"a log of garbage",
       2,
       [](SpoolDamageTest& test, const fs::path& db) {
         test.restoreCrashCopy();
         WriteFile(db.string() + "-wal", garbage(32 * 1024));
       },
       {.held = allBut({}),
        .damagedRecords = 0,
        .somethingLost = false,
        .everyBatchAccounted = false}},
      {"an intact log of removals",
       2,
       [](SpoolDamageTest& test, const fs::path&) { test.restoreCrashCopy(); },
       {.held = allBut({1, 2}),
        .damagedRecords = 0,
        .somethingLost = false,
        .everyBatchAccounted = false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    makeSpool(c.confirmed);
    c.damage(*this, path_);

    DamageTally damaged;
    auto spool = Spool::Open(path_.string(), kBound, damaged);
    ASSERT_TRUE(spool.has_value()) << spool.error().Text();
    EXPECT_EQ((*spool)->Batches() * kPoints, (*spool)->Points());
    const std::size_t held = (*spool)->Batches();

    DamageTally later;
    std::vector<int> numbers;
    std::int64_t lastId = 0;
    for (;;) {
      auto oldest = (*spool)->Oldest(later);
      ASSERT_TRUE(oldest.has_value()) << oldest.error().Text();
      if (!*oldest) break;
      // Intact and in order, never a changed batch.
      EXPECT_GT((*oldest)->id, lastId);
      lastId = (*oldest)->id;
      const int n = NumberOf((*oldest)->batch);
      ExpectSameBatch(batchNo(n), (*oldest)->batch);
      numbers.push_back(n);
      ASSERT_TRUE((*spool)->Remove((*oldest)->id).has_value());
    }
    EXPECT_EQ(later.records, 0u) << "the opening should have found every damaged record";
    EXPECT_EQ(numbers.size(), held);
    if (c.outcome.held) {
      EXPECT_EQ(numbers, *c.outcome.held);
    }
    if (c.outcome.damagedRecords) {
      EXPECT_EQ(damaged.records, *c.outcome.damagedRecords);
    }
    EXPECT_LE(numbers.size() + damaged.records, static_cast<std::size_t>(kBatches));
    if (c.outcome.everyBatchAccounted) {
      EXPECT_EQ(numbers.size() + damaged.records, static_cast<std::size_t>(kBatches));
    }
    // Points are counted for the records whose row could still be read.
    EXPECT_LE(damaged.points, damaged.records * kPoints);
    EXPECT_EQ(damaged.points % kPoints, 0u);
    if (c.outcome.somethingLost) {
      EXPECT_LT(numbers.size(), static_cast<std::size_t>(kBatches));
    }
    EXPECT_EQ(fs::exists(path_.string() + ".damaged"), c.outcome.setAside);

    // The spool goes on working, and what it takes now survives a reopening undamaged.
    ASSERT_TRUE((*spool)->Append(batchNo(kBatches + 1)).has_value());
    spool->reset();
    DamageTally again;
    spool = Spool::Open(path_.string(), kBound, again);
    ASSERT_TRUE(spool.has_value()) << spool.error().Text();
    EXPECT_EQ(again.records, 0u);
    EXPECT_EQ(Drain(**spool, again), std::vector<int>{kBatches + 1});
  }
}

TEST_F(SpoolDamageTest, AGarbageFileIsSetAsideAsItWas) {
  const std::string bytes = garbage(10000);
  WriteFile(path_, bytes);
  WriteFile(path_.string() + ".damaged", "an older one");
  DamageTally damaged;
  auto spool = Spool::Open(path_.string(), kBound, damaged);
  ASSERT_TRUE(spool.has_value()) << spool.error().Text();
  EXPECT_EQ(ReadFile(path_.string() + ".damaged"), bytes);
  EXPECT_FALSE(fs::exists(path_.string() + ".salvage"));
  ASSERT_TRUE((*spool)->Append(batchNo(1)).has_value());
  EXPECT_EQ((*spool)->Batches(), 1u);
}

TEST_F(SpoolDamageTest, AFolderThatRefusesFilesFails) {
  // No spool can be opened where its folder is a file: that is the one failure.
  WriteFile(dir_.Path() / "taken", "a file");
  DamageTally damaged;
  auto spool = Spool::Open((dir_.Path() / "taken" / "batches.db").string(), kBound, damaged);
  ASSERT_FALSE(spool.has_value());
  EXPECT_TRUE(spool.error().Text().starts_with("spool: cannot create the folder "))
      << spool.error().Text();
}

}  // namespace
}  // namespace skelmor::spool
