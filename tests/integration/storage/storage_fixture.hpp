// Shared pieces of the storage integration tests: one real influxd per test binary, a database
// per test, and point and answer helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "storage/influxdb_v1/influx_v1_storage.hpp"
#include "support/influxdb_server.hpp"
#include "support/log_capture.hpp"

namespace skelmor::storage::testing {

using skelmor::testing::InfluxdbEnvironment;
using skelmor::testing::LogCapture;

// A database name of the running test: letters, digits and underscores of its full name.
inline std::string TestDbName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

inline std::unique_ptr<InfluxV1Storage> NewStorage(
    std::string_view db, std::string_view profile = "raw",
    WriteCompression compression = WriteCompression::Automatic) {
  auto storage = NewInfluxV1Storage(InfluxdbEnvironment::Server().Url(), "", "", db, profile,
                                    std::chrono::seconds(30), compression);
  if (!storage) throw std::runtime_error(storage.error().Text());
  return std::move(*storage);
}

inline Point MakePoint(std::string name, TagMap tags, FieldMap fields, brix::TimePoint time) {
  auto point = NewPoint(std::move(name), std::move(tags), std::move(fields), time);
  if (!point) throw std::runtime_error(point.error().Text());
  return std::move(*point);
}

inline brix::TimePoint Seconds(std::int64_t s) { return brix::TimePoint(std::chrono::seconds(s)); }

// Runs `statement` and fails the test on any error.
inline QueryResponse Query(QueryStorage& storage, std::string_view statement) {
  auto answer = storage.RunQuery(statement);
  EXPECT_FALSE(answer.Err.has_value()) << statement << ": " << answer.Err->Text();
  if (!answer.Value) return {};
  return std::move(*answer.Value);
}

// The rows of the first series of the first result as JSON, numbers as the server sent them;
// "[]" when there is no series.
inline std::string Rows(const QueryResponse& response) {
  if (response.Results.empty() || response.Results.front().Series.empty()) return "[]";
  QueryResponse only{.Results = {QueryResult{.Series = {QuerySeries{.Values = response.Results.front().Series.front().Values}}}}};
  const std::string json = only.ToJson();
  constexpr std::string_view kHead = R"({"Results":[{"statement_id":0,"Series":[{"values":)";
  constexpr std::string_view kTail = R"(}],"Messages":[]}]})";
  if (!json.starts_with(kHead)) return "[]";
  return json.substr(kHead.size(), json.size() - kHead.size() - kTail.size());
}

}  // namespace skelmor::storage::testing
