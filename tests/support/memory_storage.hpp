// A DataStorage that keeps written batches in memory, for tests and benchmarks.
//
// Knobs: FailWrites(n, text) makes the next n writes fail with that text, of the refusal it names
// as a server's answer would (storage::WriteRefusalKind), HoldWrites(true) makes writes wait until
// released (a storage that hangs), and KeepBatches(false) discards every batch (a storage that
// costs nothing). Everything but writes answers "not supported by the memory storage". Thread-safe.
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

  [[nodiscard]] brix::Result<void> AddCQ(std::string_view, std::string_view, std::string_view,
                                         std::string_view) override {
    return unsupported();
  }
  [[nodiscard]] brix::Result<void> AddRetentionPolicy(std::string_view, std::string_view) override {
    return unsupported();
  }
  [[nodiscard]] brix::Result<void> DeleteCQ(std::string_view) override { return unsupported(); }
  [[nodiscard]] brix::Result<void> DeleteMeasurement(std::string_view) override {
    return unsupported();
  }
  [[nodiscard]] brix::Result<void> DeleteRetentionPolicy(std::string_view) override {
    return unsupported();
  }
  [[nodiscard]] brix::Result<void> DropDB(std::string_view) override { return unsupported(); }
  [[nodiscard]] brix::Result<storage::QueryResponse> GetDataPoints(
      std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
      std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
      const storage::DataPointsFilter&) override {
    return unsupported();
  }
  [[nodiscard]] storage::ValueAndError<std::vector<std::string>> GetDbMeasurements() override {
    return {.Value = std::nullopt, .Err = unsupported().error()};
  }
  [[nodiscard]] storage::ValueAndError<std::vector<std::string>> GetDbRetentionPolicies() override {
    return {.Value = std::nullopt, .Err = unsupported().error()};
  }
  [[nodiscard]] brix::Result<storage::QueryResponse> GetEnergyDataPoints(
      std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
      const storage::DataPointsFilter&) override {
    return unsupported();
  }
  [[nodiscard]] brix::Result<void> InitDB(std::string_view) override { return {}; }
  [[nodiscard]] brix::Result<void> InitDefaultBuckets() override { return {}; }
  void InitSimpleBuckets() override {}
  [[nodiscard]] storage::ValueAndError<storage::QueryResponse> RunQuery(std::string_view) override {
    return {.Value = std::nullopt, .Err = unsupported().error()};
  }
  [[nodiscard]] brix::Result<void> UpdateRetentionPolicy(std::string_view,
                                                         std::string_view) override {
    return unsupported();
  }

 private:
  static std::unexpected<brix::Error> unsupported() {
    return brix::Fail(brix::ErrorKind::NotSupported, "not supported by the memory storage");
  }

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::vector<storage::PointBatch> batches_;  // guarded by mu_
  std::size_t writeCalls_ = 0;                // guarded by mu_
  std::size_t closeCalls_ = 0;                // guarded by mu_
  std::size_t failuresLeft_ = 0;              // guarded by mu_
  std::string failureText_;                   // guarded by mu_
  bool hold_ = false;                         // guarded by mu_
  bool keep_ = true;                          // guarded by mu_
};

}  // namespace skelmor::testing
