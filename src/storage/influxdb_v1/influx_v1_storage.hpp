// The InfluxDB 1.x storage: administration, writes and queries of one database.
//
// Every name written into a statement is a quoted identifier, every duration is checked to be a
// duration literal first, and request values of the data-point and energy queries follow the
// rules of statements.hpp; only RunQuery sends its text as it stands. The storage has no lock of
// its own: its client serialises the calls (see http_client.hpp), so any operation may run on any
// thread at any time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "storage/data_storage.hpp"
#include "storage/influxdb_v1/http_client.hpp"
#include "storage/query_storage.hpp"

namespace skelmor::storage {

class InfluxV1Storage final : public DataStorage, public QueryStorage {
 public:
  InfluxV1Storage(std::unique_ptr<InfluxV1Client> client, std::string dbName, std::string profile);

  [[nodiscard]] brix::Result<void> AddCQ(std::string_view name, std::string_view fromPolicy,
                                         std::string_view toPolicy,
                                         std::string_view interval) override;
  [[nodiscard]] brix::Result<void> AddRetentionPolicy(std::string_view name,
                                                      std::string_view duration) override;
  void Close() override;
  [[nodiscard]] brix::Result<void> DeleteCQ(std::string_view name) override;
  [[nodiscard]] brix::Result<void> DeleteMeasurement(std::string_view name) override;
  [[nodiscard]] brix::Result<void> DeleteRetentionPolicy(std::string_view name) override;
  [[nodiscard]] brix::Result<void> DropDB(std::string_view name) override;
  [[nodiscard]] brix::Result<QueryResponse> GetDataPoints(const DataPointsQuery& query) override;
  [[nodiscard]] ValueAndError<std::vector<std::string>> GetDbMeasurements() override;
  [[nodiscard]] ValueAndError<std::vector<std::string>> GetDbRetentionPolicies() override;
  [[nodiscard]] brix::Result<QueryResponse> GetEnergyDataPoints(const EnergyQuery& query) override;
  [[nodiscard]] brix::Result<void> InitDB(std::string_view name) override;
  // The six tiered policies and four continuous queries; always succeeds, logging failed steps.
  [[nodiscard]] brix::Result<void> InitDefaultBuckets() override;
  void InitSimpleBuckets() override;
  [[nodiscard]] ValueAndError<QueryResponse> RunQuery(std::string_view statement) override;
  [[nodiscard]] brix::Result<void> UpdateRetentionPolicy(std::string_view name,
                                                         std::string_view duration) override;
  [[nodiscard]] brix::Result<void> WriteDataPoints(const PointBatch& batch) override;

 private:
  // Runs a statement on dbName with precision "s", logs the results at trace level and returns
  // the error of the response. `failureLog`, when set, prefixes a client failure logged first.
  [[nodiscard]] brix::Result<void> runOnDb(const std::string& statement,
                                           std::string_view failureLog = {});
  // Runs a data or energy statement: a response with an error becomes that error.
  [[nodiscard]] brix::Result<QueryResponse> runSelect(const std::string& statement);
  // The first column of the first series of the answer to a listing statement.
  [[nodiscard]] ValueAndError<std::vector<std::string>> listFirstColumn(std::string_view statement);

  const std::string dbName;   // the database every statement addresses
  const std::string profile;  // the process profile; chooses tiers in the queries
  const std::unique_ptr<InfluxV1Client> influxC;
};

// Creates the client (address, user name and password as given, `timeout` per request, write
// bodies compressed by `compression`) and the storage of database `dbName`. Fails, logging
// "Error: <text>", when the address cannot be parsed or its scheme is not http or https.
[[nodiscard]] brix::Result<std::unique_ptr<InfluxV1Storage>> NewInfluxV1Storage(
    std::string_view address, std::string_view username, std::string_view password,
    std::string_view dbName, std::string_view profile,
    std::chrono::milliseconds timeout = kDefaultRequestTimeout,
    WriteCompression compression = WriteCompression::Automatic);

}  // namespace skelmor::storage
