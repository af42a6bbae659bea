// The InfluxDB 2.x storage: the process's database name is an organisation and each retention
// policy name a bucket of it.
//
// Only writing and the creation of the organisation and its buckets are offered: queries,
// continuous queries and removals are not (the Admin API gets NoQueryStorage's answers for them,
// or a log line and success, and empty listings), and nothing down-samples the tiered buckets. The
// storage has no lock of its own: its client serialises the calls (see http_client.hpp), so any
// operation may run on any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "storage/data_storage.hpp"
#include "storage/influxdb_v2/http_client.hpp"
#include "storage/query_storage.hpp"

namespace skelmor::storage {

class InfluxV2Storage final : public DataStorage, public NoQueryStorage {
 public:
  InfluxV2Storage(std::unique_ptr<InfluxV2Client> client, std::string dbName, std::string profile);

  // Creates the organisation `name`; one that exists already is the server's error.
  [[nodiscard]] brix::Result<void> InitDB(std::string_view name) override;
  // The six tiered buckets; always succeeds, logging failed steps.
  [[nodiscard]] brix::Result<void> InitDefaultBuckets() override;
  // "gen_raw" and "gen_default", 240 weeks each; failures are logged.
  void InitSimpleBuckets() override;
  // Writes the points into the bucket named by the batch's retention policy. The result is that
  // of writing each point on its own: the points the server accepts are stored, and the error
  // joins (one per line) the errors of those it refuses. The whole batch goes in one request
  // first; only when the server refuses it is each point sent on its own to find out which.
  // When the server does not answer, that error is returned once and the remaining points are
  // not tried.
  [[nodiscard]] brix::Result<void> WriteDataPoints(const PointBatch& batch) override;
  void Close() override;

  // Creates bucket `name` in the organisation, expiring after `duration`, which must be a whole
  // number of weeks ("12w"): any other text fails before anything is created.
  [[nodiscard]] brix::Result<void> AddRetentionPolicy(std::string_view name,
                                                      std::string_view duration) override;
  // Log only; success.
  [[nodiscard]] brix::Result<void> AddCQ(std::string_view name, std::string_view fromPolicy,
                                         std::string_view toPolicy,
                                         std::string_view interval) override;
  [[nodiscard]] brix::Result<void> DeleteCQ(std::string_view name) override;
  [[nodiscard]] brix::Result<void> DeleteMeasurement(std::string_view name) override;
  // An empty list (not an absent one), no error.
  [[nodiscard]] ValueAndError<std::vector<std::string>> GetDbMeasurements() override;
  [[nodiscard]] ValueAndError<std::vector<std::string>> GetDbRetentionPolicies() override;

 private:
  const std::string dbName;   // the organisation
  const std::string profile;  // the process profile; no operation consults it
  const std::unique_ptr<InfluxV2Client> influxC;
};

// Creates the client (the token as its authentication, `timeout` per request, write bodies
// compressed by `compression`) and the storage of organisation `dbName`. Never fails; an
// unusable address fails every call instead.
[[nodiscard]] std::unique_ptr<InfluxV2Storage> NewInfluxV2Storage(
    std::string_view address, std::string_view token, std::string_view dbName,
    std::string_view profile, std::chrono::milliseconds timeout = kDefaultRequestTimeout,
    WriteCompression compression = WriteCompression::Automatic);

}  // namespace skelmor::storage
