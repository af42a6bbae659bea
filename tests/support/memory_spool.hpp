// A spool::Spool that keeps its batches in memory, for tests of the writer and the process.
//
// Copies share one content, so a test keeps a copy to look into the spool it handed out (Opener).
// A batch takes kBytesPerPoint bytes per point, so a bound in bytes is a bound in points. Knobs:
// FailAppends(n) makes the next n appends fail (kind Other), DamageOnRead(records, points) makes
// the next Oldest report that much damage, FailReads(true) makes reads fail. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "spool/spool.hpp"

namespace skelmor::testing {

class MemorySpool final : public spool::Spool {
 public:
  static constexpr std::uint64_t kBytesPerPoint = 100;

  explicit MemorySpool(std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max())
      : content_(std::make_shared<Content>()) {
    content_->maxBytes = maxBytes;
  }

  // An opener for pipeline::SpoolOptions that hands out this spool (its content) at any path,
  // reporting `damaged` as found at opening.
  auto Opener(spool::DamageTally damaged = {}) const {
    return [copy = *this, damaged](
               const std::string&, std::uint64_t,
               spool::DamageTally& tally) -> brix::Result<std::unique_ptr<spool::Spool>> {
      tally.records += damaged.records;
      tally.points += damaged.points;
      return std::make_unique<MemorySpool>(copy);
    };
  }

  // The retention policies of the held batches, oldest first.
  std::vector<std::string> Held() const {
    std::lock_guard lock(content_->mu);
    std::vector<std::string> out;
    for (const auto& held : content_->batches) out.push_back(held.batch.RetentionPolicy);
    return out;
  }
  // Stores `batch` as if an earlier run had spooled it.
  void Preload(const storage::PointBatch& batch) { (void)Append(batch); }
  void FailAppends(std::size_t count) {
    std::lock_guard lock(content_->mu);
    content_->failAppends = count;
  }
  void FailReads(bool fail) {
    std::lock_guard lock(content_->mu);
    content_->failReads = fail;
  }
  void DamageOnRead(spool::DamageTally damaged) {
    std::lock_guard lock(content_->mu);
    content_->damageOnRead = damaged;
  }

  [[nodiscard]] brix::Result<spool::Eviction> Append(const storage::PointBatch& batch) override {
    std::lock_guard lock(content_->mu);
    if (content_->failAppends > 0) {
      --content_->failAppends;
      return brix::Fail("disk I/O error");
    }
    const std::uint64_t bytes = batch.Points.size() * kBytesPerPoint;
    if (bytes > content_->maxBytes) {
      return brix::Fail(brix::ErrorKind::InvalidInput, "batch larger than the spool");
    }
    spool::Eviction evicted;
    while (bytesLocked() + bytes > content_->maxBytes) {
      ++evicted.batches;
      evicted.points += content_->batches.front().batch.Points.size();
      content_->batches.pop_front();
    }
    content_->batches.push_back({.id = ++content_->lastID, .batch = batch});
    return evicted;
  }
  [[nodiscard]] brix::Result<std::optional<spool::SpooledBatch>> Oldest(
      spool::DamageTally& damaged) override {
    std::lock_guard lock(content_->mu);
    if (content_->failReads) return brix::Fail("database disk image is malformed");
    damaged.records += content_->damageOnRead.records;
    damaged.points += content_->damageOnRead.points;
    content_->damageOnRead = {};
    if (content_->batches.empty()) return std::nullopt;
    return content_->batches.front();
  }
  [[nodiscard]] brix::Result<void> Remove(std::int64_t id) override {
    std::lock_guard lock(content_->mu);
    std::erase_if(content_->batches, [id](const spool::SpooledBatch& b) { return b.id == id; });
    return {};
  }

  std::uint64_t Bytes() const override {
    std::lock_guard lock(content_->mu);
    return bytesLocked();
  }
  std::size_t Batches() const override {
    std::lock_guard lock(content_->mu);
    return content_->batches.size();
  }
  std::uint64_t Points() const override { return Bytes() / kBytesPerPoint; }

 private:
  struct Content {
    std::mutex mu;
    std::deque<spool::SpooledBatch> batches;  // guarded by mu, oldest first
    std::int64_t lastID = 0;                  // guarded by mu
    std::uint64_t maxBytes = 0;               // guarded by mu
    std::size_t failAppends = 0;              // guarded by mu
    bool failReads = false;                   // guarded by mu
    spool::DamageTally damageOnRead;          // guarded by mu
  };

  std::uint64_t bytesLocked() const {
    std::uint64_t points = 0;
    for (const auto& held : content_->batches) points += held.batch.Points.size();
    return points * kBytesPerPoint;
  }

  std::shared_ptr<Content> content_;
};

}  // namespace skelmor::testing
