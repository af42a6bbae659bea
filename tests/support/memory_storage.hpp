// A DataStorage that keeps written batches in memory, for tests and benchmarks.
//
// Knobs: FailWrites(n, text) makes the next n writes fail with that text, of the refusal it names
// as a server's answer would (storage::WriteRefusalKind), HoldWrites(true) makes writes wait until
// released (a storage that hangs), and KeepBatches(false) discards every batch (a storage that
// costs nothing). It runs no queries (not a QueryStorage). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "storage/data_storage.hpp"
#include "storage/write_refusal.hpp"

namespace skelmor::testing {

class MemoryStorage final : public storage::DataStorage {
 public:
  // Stored batches, in write order.
  std::vector<storage::PointBatch> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Points of every stored batch of that retention policy.
  std::size_t PointsIn(std::string_view retentionPolicy) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& b : batches_) n += b.RetentionPolicy == retentionPolicy ? b.Points.size() : 0;
    return n;
  }
  // Calls of WriteDataPoints, failed ones included.
  std::size_t WriteCalls() const {
    std::lock_guard lock(mu_);
    return writeCalls_;
  }
  // The retention policy of the batch of every WriteDataPoints call, failed ones included (none
  // while batches are not kept).
  std::vector<std::string> Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::size_t CloseCalls() const {
    std::lock_guard lock(mu_);
    return closeCalls_;
  }

  void FailWrites(std::size_t count, std::string text) {
    std::lock_guard lock(mu_);
    failuresLeft_ = count;
    failureText_ = std::move(text);
  }
  void HoldWrites(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    released_.notify_all();
  }
  void KeepBatches(bool keep) {
    std::lock_guard lock(mu_);
    keep_ = keep;
  }

  [[nodiscard]] brix::Result<void> WriteDataPoints(const storage::PointBatch& batch) override {
    std::unique_lock lock(mu_);
    ++writeCalls_;
    if (keep_) attempts_.push_back(batch.RetentionPolicy);
    released_.wait(lock, [this] { return !hold_; });
    if (failuresLeft_ > 0) {
      --failuresLeft_;
      return brix::Fail(brix::Error(failureText_, storage::WriteRefusalKind(failureText_)));
    }
    if (keep_) batches_.push_back(batch);
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    ++closeCalls_;
  }

  [[nodiscard]] brix::Result<void> InitDB(std::string_view) override { return {}; }
  [[nodiscard]] brix::Result<void> InitDefaultBuckets() override { return {}; }
  void InitSimpleBuckets() override {}

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::vector<storage::PointBatch> batches_;  // guarded by mu_
  std::size_t writeCalls_ = 0;                // guarded by mu_
  std::vector<std::string> attempts_;         // guarded by mu_
  std::size_t closeCalls_ = 0;                // guarded by mu_
  std::size_t failuresLeft_ = 0;              // guarded by mu_
  std::string failureText_;                   // guarded by mu_
  bool hold_ = false;                         // guarded by mu_
  bool keep_ = true;                          // guarded by mu_
};

}  // namespace skelmor::testing
