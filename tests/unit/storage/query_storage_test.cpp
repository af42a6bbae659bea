// How the Admin API finds the queries of a storage: the back end's own, or those of a back end
// without queries, with the storage kept alive either way.
#include "storage/query_storage.hpp"

#include <gtest/gtest.h>

namespace skelmor::storage {
namespace {

class WriterOnly : public DataStorage {
 public:
  [[nodiscard]] brix::Result<void> InitDB(std::string_view) override { return {}; }
  [[nodiscard]] brix::Result<void> InitDefaultBuckets() override { return {}; }
  void InitSimpleBuckets() override {}
  [[nodiscard]] brix::Result<void> WriteDataPoints(const PointBatch&) override { return {}; }
  void Close() override {}
};

// A back end with queries of its own: every data query fails with its own text.
class WithQueries final : public WriterOnly, public NoQueryStorage {
 public:
  [[nodiscard]] brix::Result<QueryResponse> GetDataPoints(const DataPointsQuery&) override {
    return brix::Fail("asked the server");
  }
};

TEST(QueriesOfTest, NoStorageHasNoQueries) { EXPECT_EQ(QueriesOf(nullptr), nullptr); }

TEST(QueriesOfTest, ABackEndWithQueriesAnswersItself) {
  auto storage = std::make_shared<WithQueries>();
  auto queries = QueriesOf(storage);
  EXPECT_EQ(queries.get(), static_cast<QueryStorage*>(storage.get()));
  EXPECT_EQ(queries->GetDataPoints({}).error().Text(), "asked the server");
}

TEST(QueriesOfTest, ABackEndWithoutQueriesGetsTheAnswersOfNone) {
  std::shared_ptr<DataStorage> storage = std::make_shared<WriterOnly>();
  std::weak_ptr<DataStorage> watched = storage;
  auto queries = QueriesOf(storage);
  ASSERT_NE(queries, nullptr);
  EXPECT_EQ(queries->GetDataPoints({}).error().Text(), "not implemented");
  EXPECT_EQ(queries->GetEnergyDataPoints({}).error().Text(), "not implemented");
  auto answer = queries->RunQuery("SHOW DATABASES");
  EXPECT_FALSE(answer.Value.has_value());
  EXPECT_FALSE(answer.Err.has_value());
  // The queries hold the storage as the process's own do, for as long as a command runs.
  storage.reset();
  EXPECT_FALSE(watched.expired());
  queries.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace skelmor::storage
