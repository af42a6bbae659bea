// HTTP Basic authentication of the InfluxDB 1.x storage against a real influxd that requires it.
#include <gtest/gtest.h>

#include "storage/influxql.hpp"
#include "storage_fixture.hpp"

namespace skelmor::storage::testing {
namespace {

using skelmor::testing::InfluxdbServer;

// Characters that would break a user name or password carried inside a URL.
constexpr std::string_view kUser = "ad min@x";
constexpr std::string_view kPassword = "p@ss:w/rd 'x'%20";

class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new InfluxdbServer(/*authEnabled=*/true);
    server->Start();
    // With no user yet, the server lets anyone create the first administrator.
    auto bootstrap = Open("", "");
    auto created = bootstrap->RunQuery("CREATE USER " + QuoteIdentifier(kUser) + " WITH PASSWORD " +
                                       QuoteString(kPassword) + " WITH ALL PRIVILEGES");
    ASSERT_FALSE(created.Err.has_value()) << created.Err->Text();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static std::unique_ptr<InfluxV1Storage> Open(std::string_view user, std::string_view password) {
    auto storage = NewInfluxV1Storage(server->Url(), user, password, "secured", "raw");
    if (!storage) throw std::runtime_error(storage.error().Text());
    return std::move(*storage);
  }

  static InfluxdbServer* server;
};
InfluxdbServer* AuthTest::server = nullptr;

TEST_F(AuthTest, ValidCredentialsAreAccepted) {
  auto storage = Open(kUser, kPassword);
  ASSERT_TRUE(storage->InitDB("secured").has_value());
  storage->InitSimpleBuckets();
  PointBatch batch{.Database = "secured",
                   .RetentionPolicy = "gen_default",
                   .Points = {MakePoint("m", {}, {{"v", 1.0}}, std::chrono::system_clock::now())}};
  auto written = storage->WriteDataPoints(batch);
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  auto measurements = storage->GetDbMeasurements();
  EXPECT_FALSE(measurements.Err.has_value());
  EXPECT_EQ(measurements.Value, (std::vector<std::string>{"m"}));
}

TEST_F(AuthTest, MissingOrWrongCredentialsAreRefusedWithTheServersText) {
  const struct {
    std::string_view user, password;
    std::string error;
    brix::ErrorKind writeKind;
  } kCases[] = {
      {kUser, "wrong", "authorization failed", brix::ErrorKind::Unauthorized},
      {"nobody", kPassword, "authorization failed", brix::ErrorKind::Unauthorized},
      // The text names a parse error: the writer has always dropped such a batch at once.
      {"", "", "unable to parse authentication credentials", brix::ErrorKind::Unparsable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.user);
    auto storage = Open(c.user, c.password);
    auto created = storage->InitDB("other");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().Text(), c.error);
    auto written = storage->WriteDataPoints(
        PointBatch{.Database = "secured", .Points = {MakePoint("m", {}, {{"v", 1.0}}, std::chrono::system_clock::now())}});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().Text(), c.error);
    EXPECT_EQ(brix::ErrorKindName(written.error().Kind()), brix::ErrorKindName(c.writeKind));
  }
}

}  // namespace
}  // namespace skelmor::storage::testing
