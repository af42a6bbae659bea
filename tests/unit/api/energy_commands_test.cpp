/*
 * Calls the handlers for energy peaks and missing measurements with JSON requests and a mocked
 * storage, and checks the query they send and the reply they return. Rows builds the storage's
 * answer and Request the message; the handlers are called directly, so no dispatcher takes part.
 * Successful requests are compared down to the JSON text. A table of failures runs through both
 * handlers, because they share much of the request but do not refuse the same things.
 */
#include "api/energy_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "unit/api/mock_storage.hpp"

namespace skelmor::api {
namespace {

using storage::QueryResponse;
using storage::RawJson;
using ::testing::Field;
using ::testing::NiceMock;
using ::testing::Return;

// Takes pairs of start and sum as number texts. Even without rows the response has one result with
// one series, which is a different case from a QueryResponse without results: the peaks command
// answers the two with different errors.
QueryResponse Rows(std::vector<std::pair<std::string, std::string>> rows) {
  storage::QuerySeries series;
  series.Name = "electricity_meter_energy_sampled";
  series.Tags = {{"dev_id", "17"}};
  series.Columns = {"time", "value"};
  for (auto& [t, v] : rows) series.Values.push_back({RawJson{t}, RawJson{v}});
  QueryResponse response;
  response.Results.emplace_back().Series.push_back(std::move(series));
  return response;
}

// 2024-05-01 10:00, 11:00, 12:00; 2024-05-02 09:00; 2024-05-03 18:00 (UTC).
QueryResponse ThreeDaysResponse() {
  return Rows({{"1714557600", "2.0"},
               {"1714561200", "3.5"},
               {"1714564800", "3.5"},
               {"1714640400", "1.0"},
               {"1714759200", "4.0"}});
}

// The JSON goes into ValueObj as text, the way an object value is carried here. The UID must come
// back as the reply's CorrelationID.
brix::BrixMessage Request(std::string interface, std::string json) {
  brix::BrixMessage msg;
  msg.Interface = std::move(interface);
  msg.Service = "skelmor";
  msg.ValueType = "object";
  msg.ValueObj = std::move(json);
  msg.UID = "uid-7";
  return msg;
}

class EnergyCommandsTest : public ::testing::Test {
 protected:
  skelmor::testing::LogCapture logs{brix::log::Level::Info};
  // NiceMock keeps calls without an expectation quiet, which the failure table needs: there the
  // storage gets its answer through ON_CALL alone.
  NiceMock<testing::MockStorage> storage;
};

// The mock returns its rows whatever the range, so the total of 14 and the peaks include days
// after "to". The average is that of the two peaks kept, (3.5 + 4) / 2 = 3.75. The boundaries
// examined run from 10:00 to 13:00 UTC, and only 13:00 has no row within the default window of 15
// minutes.
TEST_F(EnergyCommandsTest, PeaksReportWithAverageTotalAndGaps) {
  // The range in UTC, the request's interval (none), per device, and only that device's import.
  EXPECT_CALL(storage, GetEnergyDataPoints(storage::EnergyQuery{
                           .fromTime = "2024-05-01T10:00:00.000Z",
                           .toTime = "2024-05-01T13:00:00.000Z",
                           .groupByTag = "dev_id",
                           .filters = {.Tags = {{"dir", "import"}}, .Devices = {"17"}}}))
      .WillOnce(Return(ThreeDaysResponse()));
  auto reply = handleCmdGetEnergyPeaks(
      Request(
          "cmd.tsdb.get_energy_peaks",
          R"({"dev_id":17,"from":"2024-05-01T12:00:00+02:00","to":"2024-05-01T13:00:00Z","peaks_count":2})"),
      storage);
  EXPECT_EQ(reply->Interface, "evt.tsdb.energy_peaks_report");
  EXPECT_EQ(reply->ValueType, "object");
  EXPECT_EQ(reply->CorrelationID, "uid-7");
  // Sent as it stands in the message's "val".
  auto json = reply->SerializeToJson();
  ASSERT_TRUE(json.has_value());
  // Comparing one piece of text fixes the order of the keys as well, and shows that the report is
  // embedded as an object and not as a quoted string.
  EXPECT_THAT(
      *json,
      ::testing::HasSubstr(
          R"("val":{"energy_import":14,"peaks":{"2024-05-01T11:00:00Z":3.5,)"
          R"("2024-05-03T18:00:00Z":4},"average":3.75,"missing_data":["2024-05-01T13:00:00Z"]})"));
}

// Three days are fewer than the ten asked for, so each keeps its peak and the average is 8.5 / 3.
// The hours from 10:00 to 12:00 have their rows, so missing_data is left out. The matcher looks at
// groupByTime alone, to show that the interval is passed on.
TEST_F(EnergyCommandsTest, PeaksCountLargerThanTheDaysAndAWindowThatCoversTheGaps) {
  EXPECT_CALL(storage, GetEnergyDataPoints(Field(&storage::EnergyQuery::groupByTime, "1h")))
      .WillOnce(Return(ThreeDaysResponse()));
  auto reply = handleCmdGetEnergyPeaks(
      Request(
          "cmd.tsdb.get_energy_peaks",
          R"({"dev_id":17,"interval":"1h","from":"2024-05-01T10:00:00Z","to":"2024-05-01T12:00:00Z",)"
          R"("peaks_count":10,"missing_data_window":"1h"})"),
      storage);
  EXPECT_EQ(reply->ValueObj,
            R"({"energy_import":14,"peaks":{"2024-05-01T11:00:00Z":3.5,"2024-05-02T09:00:00Z":1,)"
            R"("2024-05-03T18:00:00Z":4},"average":2.8333333333333335})");
}

TEST_F(EnergyCommandsTest, EveryFailureIsAnsweredWithAnErrorReport) {
  const std::string kRange = R"("from":"2024-05-01T00:00:00Z","to":"2024-05-01T05:00:00Z")";
  const struct {
    const char* name;
    std::string value;  // empty: the request carries a text value instead of an object
    std::optional<brix::Result<QueryResponse>> answer;  // absent: the storage is not asked
    // A text ending in ": " gives only the start of the message, see the comparison below; other
    // texts must match in full.
    std::string peaksError;
    std::string missingError;  // empty: the missing-measurements command succeeds
  } kCases[] = {
      {"a text value", "", std::nullopt, "Invalid request: ", "Invalid request: "},
      {"dev_id as a text", R"({"dev_id":"17","peaks_count":1,)" + kRange + "}", std::nullopt,
       "Invalid request: ", "Invalid request: "},
      {"peaks_count 0", R"({"peaks_count":0,)" + kRange + "}", ThreeDaysResponse(),
       "Invalid peaks_count: peaks_count <= 0", ""},
      {"window with a blank",
       R"({"peaks_count":1,"missing_data_window":"5 minutes",)" + kRange + "}", std::nullopt,
       R"(Invalid missing_data_window: unknown unit " minutes" in duration "5 minutes")",
       R"(Invalid missing_data_window: unknown unit " minutes" in duration "5 minutes")"},
      {"window 0", R"({"peaks_count":1,"missing_data_window":"0",)" + kRange + "}", std::nullopt,
       "Invalid missing_data_window: must be positive",
       "Invalid missing_data_window: must be positive"},
      {"window negative", R"({"peaks_count":1,"missing_data_window":"-5m",)" + kRange + "}",
       std::nullopt, "Invalid missing_data_window: must be positive",
       "Invalid missing_data_window: must be positive"},
      {"no from", R"({"peaks_count":1,"to":"2024-05-01T05:00:00Z"})", std::nullopt,
       "Invalid from: empty time string", "Invalid from: empty time string"},
      {"bad to", R"({"peaks_count":1,"from":"2024-05-01T00:00:00Z","to":"yesterday"})",
       std::nullopt, "Invalid to: ", "Invalid to: "},
      {"from equal to to",
       R"({"peaks_count":1,"from":"2024-05-01T02:00:00Z","to":"2024-05-01T04:00:00+02:00"})",
       Rows({{"1714528800", "1"}}), "Invalid from and to: from >= to", ""},
      {"from and to differ below the millisecond",
       R"({"peaks_count":1,"from":"2024-05-01T02:00:00.0001Z","to":"2024-05-01T02:00:00.0009Z"})",
       Rows({{"1714528800", "1"}}), "Invalid from and to: from >= to", ""},
      {"from after to",
       R"({"peaks_count":1,"from":"2024-05-02T00:00:00Z","to":"2024-05-01T00:00:00Z"})",
       Rows({{"1714528800", "1"}}), "Invalid from and to: from >= to", ""},
      {"storage error", R"({"peaks_count":1,)" + kRange + "}", brix::Fail("connection refused"),
       "Database error: connection refused", "Database error: connection refused"},
      {"no results", R"({"peaks_count":1,)" + kRange + "}", QueryResponse{}, "No measurements",
       "No measurements: all_missing"},
      {"no rows", R"({"peaks_count":1,)" + kRange + "}", Rows({}), "No measurements: all_missing",
       "No measurements: all_missing"},
      {"a sum that is no number", R"({"peaks_count":1,)" + kRange + "}",
       [] {
         // Replaces the sum with a text. The peaks need the sum and fail, while the search for
         // missing measurements reads the start alone and succeeds.
         auto r = Rows({{"1714521600", "1"}});
         r.Results[0].Series[0].Values[0][1] = std::string("1");
         return r;
       }(),
       "Failed to calculate peaks", ""},
      {"an interval of 15m", R"({"peaks_count":1,"interval":"15m",)" + kRange + "}",
       Rows({{"1714521600", "1"}}), "No measurements: unsupported interval=15m",
       "No measurements: unsupported interval=15m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool peaks : {true, false}) {
      SCOPED_TRACE(peaks ? "peaks" : "missing measurements");
      ::testing::Mock::VerifyAndClearExpectations(&storage);
      // The expectations of the previous round have just been cleared; a Times(0) left over from
      // it would fail the calls permitted here. ON_CALL permits a query without demanding one, and
      // the newest default wins over those of earlier cases.
      if (c.answer) {
        ON_CALL(storage, GetEnergyDataPoints).WillByDefault(Return(*c.answer));
      } else {
        EXPECT_CALL(storage, GetEnergyDataPoints).Times(0);
      }
      auto request = Request(
          peaks ? "cmd.tsdb.get_energy_peaks" : "cmd.tsdb.get_missing_measurements", c.value);
      if (c.value.empty()) {
        // The text would itself read as an empty JSON object, and the request must still be
        // refused, since it arrives as a string value.
        request.ValueType = "string";
        request.Value = std::string("{}");
      }
      auto reply = peaks ? handleCmdGetEnergyPeaks(request, storage)
                         : handleCmdGetMissingMeasurements(request, storage);
      const std::string& want = peaks ? c.peaksError : c.missingError;
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->CorrelationID, "uid-7");
      // Only the missing-measurements column has empty entries, so the report's name can be fixed
      // here. The checks for an error reply don't apply to this round.
      if (want.empty()) {
        EXPECT_EQ(reply->Interface, "evt.tsdb.missing_measurements_report");
        continue;
      }
      EXPECT_EQ(reply->Interface, "evt.error.report");
      EXPECT_EQ(reply->ValueType, "string");
      const auto& text = std::get<std::string>(reply->Value);
      // The rest of such a message is the reason from the parser, whose wording is not fixed here.
      // The size check still demands that some reason follows.
      if (want.ends_with(": ")) {
        EXPECT_TRUE(text.starts_with(want)) << text;
        EXPECT_GT(text.size(), want.size());
      } else {
        EXPECT_EQ(text, want);
      }
    }
  }
}

// The rows lie at 00:00, 01:00, 03:00 and 05:00 UTC, so 02:00 and 04:00 are missing unless the
// window reaches the neighbouring hour, as "1h" does. An absent and an empty window both mean 15
// minutes, and the report states the window that was used.
TEST_F(EnergyCommandsTest, MissingMeasurementsReportCarriesTheWindow) {
  const auto kRows =
      Rows({{"1714521600", "1"}, {"1714525200", "1"}, {"1714532400", "1"}, {"1714539600", "1"}});
  const struct {
    const char* window;  // nullptr: key absent
    std::string want;
  } kCases[] = {
      {nullptr,
       R"({"missing_data":["2024-05-01T02:00:00Z","2024-05-01T04:00:00Z"],"missing_data_window":"15m0s"})"},
      {"",
       R"({"missing_data":["2024-05-01T02:00:00Z","2024-05-01T04:00:00Z"],"missing_data_window":"15m0s"})"},
      {"1h", R"({"missing_data_window":"1h0m0s"})"},
      {"90s",
       R"({"missing_data":["2024-05-01T02:00:00Z","2024-05-01T04:00:00Z"],"missing_data_window":"1m30s"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.window ? c.window : "absent");
    // Set anew for each case and good for one call, so each request must lead to exactly one
    // query. The window is no part of the query, which is why the same one is expected throughout.
    EXPECT_CALL(storage, GetEnergyDataPoints(storage::EnergyQuery{
                             .fromTime = "2024-05-01T00:00:00.000Z",
                             .toTime = "2024-05-01T05:00:00.000Z",
                             .groupByTime = "1h",
                             .groupByTag = "dev_id",
                             .filters = {.Tags = {{"dir", "import"}}, .Devices = {"3"}}}))
        .WillOnce(Return(kRows));
    // Left without its closing brace so that the window can be appended; the brace is added in the
    // call below.
    std::string value =
        R"({"dev_id":3,"interval":"1h","from":"2024-05-01T00:00:00Z","to":"2024-05-01T05:00:00Z")";
    if (c.window) value += fmt::format(R"(,"missing_data_window":"{}")", c.window);
    auto reply = handleCmdGetMissingMeasurements(
        Request("cmd.tsdb.get_missing_measurements", value + "}"), storage);
    EXPECT_EQ(reply->Interface, "evt.tsdb.missing_measurements_report");
    EXPECT_EQ(reply->ValueType, "object");
    EXPECT_EQ(reply->ValueObj, c.want);
  }
}

}  // namespace
}  // namespace skelmor::api
