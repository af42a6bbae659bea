// A MetadataStore answering from a map of topics, for tests and benchmarks. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "metadata/metadata_store.hpp"

namespace skelmor::testing {

class MemoryMetadataStore final : public metadata::MetadataStore {
 public:
  void Set(std::string address, metadata::ServiceMetaRec record) {
    std::lock_guard lock(mu_);
    records_[std::move(address)] = std::move(record);
  }
  int Lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

  // The record stored under exactly `address`; "not found" otherwise.
  [[nodiscard]] brix::Result<metadata::ServiceMetaRec> GetMetadataByAddress(
      std::string_view address) override {
    std::lock_guard lock(mu_);
    ++lookups_;
    auto found = records_.find(address);
    if (found == records_.end()) return brix::Fail("not found");
    return found->second;
  }
  [[nodiscard]] brix::Result<void> Start() override { return {}; }
  [[nodiscard]] brix::Result<void> Stop() override { return {}; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, metadata::ServiceMetaRec, std::less<>> records_;  // guarded by mu_
  int lookups_ = 0;                                                       // guarded by mu_
};

}  // namespace skelmor::testing
