// Batches and files for the spool's tests: numbered batches whose texts hardly compress, the
// bytes a spool takes on disk, and a spool folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "spool/spool.hpp"
#include "support/child_process.hpp"

namespace skelmor::spool::testing {

// Batch number `n`: its retention policy "rp<n>" tells it apart; `points` points, each with
// `textBytes` random letters and one field of every type.
inline storage::PointBatch NumberedBatch(int n, int points = 3, int textBytes = 16) {
  std::mt19937 random(static_cast<unsigned>(n));
  std::uniform_int_distribution<int> letter('a', 'z');
  storage::PointBatch batch{.Database = "skelmor", .RetentionPolicy = "rp" + std::to_string(n)};
  for (int i = 0; i < points; ++i) {
    std::string text;
    for (int j = 0; j < textBytes; ++j) text.push_back(static_cast<char>(letter(random)));
    auto point = storage::NewPoint(
        "electricity_meter_power", {{"dev_id", std::to_string(i)}, {"domain", "site-4711"}},
        {{"value", n + i * 0.25}, {"seq", std::int64_t{i}}, {"note", text}, {"on", i % 2 == 0}},
        brix::TimePoint(std::chrono::seconds(1709301909 + i)));
    EXPECT_TRUE(point.has_value());
    batch.Points.push_back(std::move(*point));
  }
  return batch;
}

inline int NumberOf(const storage::PointBatch& batch) {
  return std::stoi(batch.RetentionPolicy.substr(2));
}

inline void ExpectSameBatch(const storage::PointBatch& want, const storage::PointBatch& got) {
  EXPECT_EQ(want.Database, got.Database);
  EXPECT_EQ(want.RetentionPolicy, got.RetentionPolicy);
  EXPECT_EQ(want.Precision, got.Precision);
  ASSERT_EQ(want.Points.size(), got.Points.size());
  for (std::size_t i = 0; i < want.Points.size(); ++i) {
    EXPECT_EQ(want.Points[i].Name(), got.Points[i].Name());
    EXPECT_EQ(want.Points[i].Tags(), got.Points[i].Tags());
    EXPECT_EQ(want.Points[i].Fields(), got.Points[i].Fields());
    EXPECT_EQ(want.Points[i].Time(), got.Points[i].Time());
  }
}

// The database and its log, as found on disk.
inline std::uint64_t DiskBytes(const std::filesystem::path& db) {
  std::uint64_t bytes = 0;
  for (const auto& file : {db, std::filesystem::path(db.string() + "-wal")}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

// Reads the spool from the oldest batch on, removing each: the numbers of the batches held.
inline std::vector<int> Drain(Spool& spool, DamageTally& damaged) {
  std::vector<int> numbers;
  for (;;) {
    auto oldest = spool.Oldest(damaged);
    EXPECT_TRUE(oldest.has_value()) << oldest.error().Text();
    if (!oldest || !*oldest) return numbers;
    numbers.push_back(NumberOf((*oldest)->batch));
    EXPECT_TRUE(spool.Remove((*oldest)->id).has_value());
  }
}

}  // namespace skelmor::spool::testing
