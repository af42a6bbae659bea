// A storage whose queries and administration are gmock methods: the Admin API tests check which
// storage operation a command calls, with which arguments, and script its answers. Its writer
// side only lets a process initialise with it.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "storage/data_storage.hpp"
#include "storage/query_storage.hpp"

namespace skelmor::api::testing {

class MockStorage : public storage::DataStorage, public storage::QueryStorage {
 public:
  using Names = storage::ValueAndError<std::vector<std::string>>;
  using Answer = storage::ValueAndError<storage::QueryResponse>;

  [[nodiscard]] brix::Result<void> InitDB(std::string_view) override { return {}; }
  [[nodiscard]] brix::Result<void> InitDefaultBuckets() override { return {}; }
  void InitSimpleBuckets() override {}
  [[nodiscard]] brix::Result<void> WriteDataPoints(const storage::PointBatch&) override {
    return {};
  }
  void Close() override {}

  MOCK_METHOD(brix::Result<void>, AddCQ,
              (std::string_view, std::string_view, std::string_view, std::string_view), (override));
  MOCK_METHOD(brix::Result<void>, AddRetentionPolicy, (std::string_view, std::string_view),
              (override));
  MOCK_METHOD(brix::Result<void>, DeleteCQ, (std::string_view), (override));
  MOCK_METHOD(brix::Result<void>, DeleteMeasurement, (std::string_view), (override));
  MOCK_METHOD(brix::Result<void>, DeleteRetentionPolicy, (std::string_view), (override));
  MOCK_METHOD(brix::Result<void>, DropDB, (std::string_view), (override));
  MOCK_METHOD(brix::Result<storage::QueryResponse>, GetDataPoints,
              (const storage::DataPointsQuery&), (override));
  MOCK_METHOD(Names, GetDbMeasurements, (), (override));
  MOCK_METHOD(Names, GetDbRetentionPolicies, (), (override));
  MOCK_METHOD(brix::Result<storage::QueryResponse>, GetEnergyDataPoints,
              (const storage::EnergyQuery&), (override));
  MOCK_METHOD(Answer, RunQuery, (std::string_view), (override));
  MOCK_METHOD(brix::Result<void>, UpdateRetentionPolicy, (std::string_view, std::string_view),
              (override));
};

// Success for every operation that returns a plain outcome, so a test scripts only what it checks.
inline void AllowEverything(::testing::NiceMock<MockStorage>& mock) {
  using ::testing::Return;
  ON_CALL(mock, AddCQ).WillByDefault(Return(brix::Result<void>{}));
  ON_CALL(mock, AddRetentionPolicy).WillByDefault(Return(brix::Result<void>{}));
  ON_CALL(mock, DeleteCQ).WillByDefault(Return(brix::Result<void>{}));
  ON_CALL(mock, DeleteMeasurement).WillByDefault(Return(brix::Result<void>{}));
  ON_CALL(mock, DeleteRetentionPolicy).WillByDefault(Return(brix::Result<void>{}));
  ON_CALL(mock, DropDB).WillByDefault(Return(brix::Result<void>{}));
  ON_CALL(mock, UpdateRetentionPolicy).WillByDefault(Return(brix::Result<void>{}));
  ON_CALL(mock, GetDataPoints).WillByDefault(Return(storage::QueryResponse{}));
  ON_CALL(mock, GetEnergyDataPoints).WillByDefault(Return(storage::QueryResponse{}));
}

}  // namespace skelmor::api::testing
