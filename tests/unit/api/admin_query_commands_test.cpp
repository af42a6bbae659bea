// Query commands over a real Integration whose processes use mock storages.
#include <gtest/gtest.h>

#include "unit/api/admin_fixture.hpp"

namespace skelmor::api::testing {
namespace {

using ::testing::_;
using ::testing::Return;

// Builds a fixed one-row response that the mock storage hands out, so that query commands can be
// followed from Send through the process lookup to the storage and back to the report. Process 1
// has a mock storage and process 2 has none, which lets a command meet a working storage, a
// missing one or an unknown process. The storage's answers have to be set up before the command is
// sent. Failures take two forms: some are answered with evt.error.report, the others are only
// logged and Send returns null.
storage::QueryResponse OneRow() {
  auto response = storage::DecodeQueryResponse(
      R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","value"],"values":[[1714557600,1.10]]}]}]})");
  EXPECT_TRUE(response.has_value());
  return *response;
}

class QueryCommandsTest : public AdminFixture {
 protected:
  // The fixture base is built before this body runs, so processes can be added here. Each test
  // starts with its own pair.
  QueryCommandsTest() {
    AddProcess(Record(1));
    AddProcess(Record(2), false);  // no storage
  }
  // The mock behind process 1, on which a test sets its answers and expectations before it sends.
  MockStorage& db() { return *StorageOf(1); }
};

TEST_F(QueryCommandsTest, RawQuery) {
  // WillOnce also limits the count: a second call with this text would fail the test.
  EXPECT_CALL(db(), RunQuery("SHOW DATABASES"))
      .WillOnce(Return(MockStorage::Answer{.Value = OneRow(), .Err = std::nullopt}));
  const brix::BrixMessage* reply =
      Send(StrMapCommand("cmd.tsdb.query", {{"proc_id", "1"}, {"query", "SHOW DATABASES"}}));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Interface, "evt.tsdb.query_report");
  EXPECT_EQ(reply->ValueType, "object");
  // The reply spells "Results" and "Series" with capitals, unlike the storage's own JSON, and adds
  // an empty "Messages". The number 1.10 keeps its last zero, so values are not rewritten on their
  // way through.
  EXPECT_EQ(
      reply->ValueObj,
      R"({"Results":[{"statement_id":0,"Series":[{"name":"m","columns":["time","value"],"values":[[1714557600,1.10]]}],"Messages":[]}]})");

  // A storage without raw queries answers with no response and no error: the value is null.
  EXPECT_CALL(db(), RunQuery(""))
      .WillOnce(Return(MockStorage::Answer{.Value = std::nullopt, .Err = std::nullopt}));
  // An empty query is passed on to the storage; only an absent "query" key is refused as missing.
  reply = Send(StrMapCommand("cmd.tsdb.query", {{"proc_id", "1"}, {"query", ""}}));
  ASSERT_NE(reply, nullptr);
  // The type stays "object" even when there is no response to put in the value.
  EXPECT_NE(reply->SerializeToJson()->find(R"("val_t":"object","val":null)"), std::string::npos);
}

TEST_F(QueryCommandsTest, RawQueryFailuresAreOnlyLogged) {
  // The answer holds a row as well as an error, so the "statement rejected" case shows that the
  // error wins and the row is not sent. As a default action it demands no call, which suits the
  // cases that are refused before they reach the storage.
  ON_CALL(db(), RunQuery(_))
      .WillByDefault(Return(
          MockStorage::Answer{.Value = OneRow(), .Err = brix::Error("error parsing query")}));
  const struct {
    const char* name;
    brix::BrixMessage msg;
    std::vector<std::string> problems;
  } kCases[] = {
      {"value of another type",
       Command("cmd.tsdb.query", "string"),
       {"warning Wrong value format for cmd.influxdb.query"}},
      {"no proc_id",
       StrMapCommand("cmd.tsdb.query", {{"query", "x"}}),
       {"warning Wrong process ID"}},
      {"no query",
       StrMapCommand("cmd.tsdb.query", {{"proc_id", "1"}}),
       {"warning Query is missing"}},
      {"proc_id 0 passes the check, not the lookup",
       StrMapCommand("cmd.tsdb.query", {{"proc_id", "0"}, {"query", "x"}}),
       {"error Can't find process id=0 "}},
      {"process without storage",
       StrMapCommand("cmd.tsdb.query", {{"proc_id", "2"}, {"query", "x"}}),
       {"error Storage is not initialized"}},
      {"statement rejected",
       StrMapCommand("cmd.tsdb.query", {{"proc_id", "1"}, {"query", "SELEC"}}),
       {"error Query data err:error parsing query"}},
  };
  // The checks are passed one after another: "0" is accepted as an ID and fails in the lookup, "2"
  // is found but has no storage, and only "1" with a query reaches the mock.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectOnlyLogged(c.msg, c.problems);
  }
}

TEST_F(QueryCommandsTest, DataPointsPassTheRequestFieldsInOrder) {
  // Every text in this query is different, so two swapped fields could not go unnoticed. The mock
  // compares the whole structure, filters included.
  EXPECT_CALL(db(),
              GetDataPoints(storage::DataPointsQuery{.fieldName = "value",
                                                     .measurementName = "electricity_meter_power",
                                                     .relativeTime = "1h",
                                                     .fromTime = "2024-05-01T00:00:00Z",
                                                     .toTime = "2024-05-02T00:00:00Z",
                                                     .groupByTime = "10m",
                                                     .fillType = "none",
                                                     .dataFunction = "max",
                                                     .transformFunction = "abs",
                                                     .groupByTag = "dev_id",
                                                     .filters = {.Tags = {{"dir", "import"}},
                                                                 .Devices = {"17"},
                                                                 .Locations = {"3"},
                                                                 .DevTypes = {"meter"}}}))
      .WillOnce(Return(OneRow()));
  // The keys come in another order than the fields above, since they are matched by name. Here
  // proc_id is a number, while in the string map of the raw query it is a text.
  const brix::BrixMessage* reply = Send(ObjectCommand("cmd.tsdb.get_data_points", R"({
      "proc_id":1,"field_name":"value","data_function":"max","transform_function":"abs",
      "measurement_name":"electricity_meter_power","relative_time":"1h",
      "from_time":"2024-05-01T00:00:00Z","to_time":"2024-05-02T00:00:00Z","group_by_time":"10m",
      "group_by_tag":"dev_id","fill_type":"none",
      "filters":{"tags":{"dir":"import"},"devices":["17"],"locations":["3"],"dev_types":["meter"]}})"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Interface, "evt.tsdb.data_points_report");
  EXPECT_EQ(reply->ValueObj, OneRow().ToJson());

  // Only the energy query's fields; the others are left out.
  EXPECT_CALL(db(), GetEnergyDataPoints(storage::EnergyQuery{
                        .relativeTime = "7d", .groupByTime = "1d", .groupByTag = "location_id"}))
      .WillOnce(Return(OneRow()));
  // The keys that the energy query has no field for do not make the request fail. If "ignored" got
  // into the query, it would no longer equal the expected one.
  reply = Send(ObjectCommand(
      "cmd.tsdb.get_energy_data_points",
      R"({"proc_id":1,"relative_time":"7d","group_by_time":"1d","group_by_tag":"location_id",)"
      R"("field_name":"ignored","fill_type":"ignored"})"));
  ASSERT_NE(reply, nullptr);
  // Energy data comes back under the same interface as other data points, so a client has to tell
  // the two apart by other means.
  EXPECT_EQ(reply->Interface, "evt.tsdb.data_points_report");
}

TEST_F(QueryCommandsTest, DataPointsFailures) {
  // Both storage calls fail by default, and only the cases with proc_id 1 get far enough to see
  // it.
  ON_CALL(db(), GetDataPoints).WillByDefault(Return(brix::Fail("invalid device format")));
  ON_CALL(db(), GetEnergyDataPoints).WillByDefault(Return(brix::Fail("timeout")));
  const struct {
    const char* name;
    brix::BrixMessage msg;
    // Set only for errors of the storage itself; a request refused before that is not answered.
    std::optional<std::string> errorReply;
    std::vector<std::string> problems;
  } kCases[] = {
      {"proc_id as a text",
       ObjectCommand("cmd.tsdb.get_data_points", R"({"proc_id":"1"})"),
       std::nullopt,
       {"error Wrong request value format for cmd.influxdb.get_data_points"}},
      {"proc_id 0",
       ObjectCommand("cmd.tsdb.get_data_points", R"({"proc_id":0})"),
       std::nullopt,
       {"error Wrong process ID=0"}},
      {"unknown process",
       ObjectCommand("cmd.tsdb.get_data_points", R"({"proc_id":5})"),
       std::nullopt,
       {"error Can't find process id=5 ",
        "error Failed to get process and storage by procId err:unknown process"}},
      {"process without storage",
       ObjectCommand("cmd.tsdb.get_data_points", R"({"proc_id":2})"),
       std::nullopt,
       {"error Storage is not initialized",
        "error Failed to get process and storage by procId err:nil storage"}},
      {"storage error",
       ObjectCommand("cmd.tsdb.get_data_points", R"({"proc_id":1})"),
       "invalid device format",
       {"error Get data points err:invalid device format"}},
      {"energy: not an object",
       Command("cmd.tsdb.get_energy_data_points", "str_map"),
       std::nullopt,
       {"warning Wrong request value format for cmd.influxdb.get_data_points"}},
      {"energy: proc_id missing",
       ObjectCommand("cmd.tsdb.get_energy_data_points", R"({})"),
       std::nullopt,
       {"warning Wrong process ID"}},
      {"energy: unknown process",
       ObjectCommand("cmd.tsdb.get_energy_data_points", R"({"proc_id":5})"),
       std::nullopt,
       {"error Can't find process id=5 "}},
      {"energy: storage error",
       ObjectCommand("cmd.tsdb.get_energy_data_points", R"({"proc_id":1})"),
       "timeout",
       {"error Get energy err:timeout"}},
  };
  // Here proc_id 0 is refused by the first check, whereas the raw query lets it through to the
  // lookup. For an unknown process get_data_points logs two lines, one from the lookup and one
  // from the command, while the energy command logs only the lookup's. A request without proc_id
  // is refused as a wrong ID.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    const brix::BrixMessage* reply = Send(c.msg);
    EXPECT_EQ(Problems(), c.problems);
    // No reply is expected, so the case ends before the pointer is read.
    if (!c.errorReply) {
      EXPECT_EQ(reply, nullptr);
      continue;
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Interface, "evt.error.report");
    // std::get throws if the value holds another type, so this also checks that the error is sent
    // as a text.
    EXPECT_EQ(std::get<std::string>(reply->Value), *c.errorReply);
  }
}

TEST_F(QueryCommandsTest, MeasurementsAndRetentionPolicies) {
  using Names = MockStorage::Names;
  // The three answers are used up in this order, one for each Send below: a list, no list, and an
  // empty list with an error. A fourth call would fail the test.
  EXPECT_CALL(db(), GetDbMeasurements())
      .WillOnce(Return(Names{.Value = std::vector<std::string>{"a", "b"}, .Err = std::nullopt}))
      .WillOnce(Return(Names{.Value = std::nullopt, .Err = std::nullopt}))
      .WillOnce(Return(Names{.Value = std::vector<std::string>{}, .Err = brix::Error("timeout")}));
  const auto measurements = StrMapCommand("cmd.tsdb.get_measurements", {{"proc_id", "1"}});
  const brix::BrixMessage* reply = Send(measurements);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Interface, "evt.tsdb.measurements_report");
  EXPECT_EQ(reply->ValueType, "str_array");
  EXPECT_EQ(brix::ValueText(reply->Value), "[a b]");
  reply = Send(measurements);
  ASSERT_NE(reply, nullptr);
  // A list that the storage did not give becomes null, while the type stays "str_array".
  EXPECT_NE(reply->SerializeToJson()->find(R"("val_t":"str_array","val":null)"), std::string::npos);
  reply = Send(measurements);
  ASSERT_NE(reply, nullptr);
  // The third answer holds an empty list too, but the error decides and the client gets an error
  // report.
  EXPECT_EQ(reply->Interface, "evt.error.report");
  EXPECT_EQ(std::get<std::string>(reply->Value), "timeout");
  EXPECT_TRUE(logs.Contains("error Get measurements err:timeout"));

  EXPECT_CALL(db(), GetDbRetentionPolicies())
      .WillOnce(Return(Names{.Value = std::vector<std::string>{}, .Err = std::nullopt}))
      .WillOnce(Return(Names{.Value = std::nullopt, .Err = brix::Error("timeout")}));
  const auto policies = StrMapCommand("cmd.tsdb.get_retention_policies", {{"proc_id", "1"}});
  reply = Send(policies);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Interface, "evt.tsdb.retention_policies");
  // An empty list is sent as [], so a client can tell it from the null of an absent list.
  EXPECT_NE(reply->SerializeToJson()->find(R"("val_t":"str_array","val":[])"), std::string::npos);
  // The measurements part has already logged its own timeout, which would otherwise be counted in
  // the exact comparison below.
  logs.Clear();
  // A storage error here is only logged, while the same error for measurements is also answered.
  EXPECT_EQ(Send(policies), nullptr);
  EXPECT_EQ(Problems(), std::vector<std::string>{"error Get retention policies err:timeout"});
}

TEST_F(QueryCommandsTest, ListingRefusals) {
  const struct {
    const char* name;
    brix::BrixMessage msg;
    std::vector<std::string> problems;
  } kCases[] = {
      {"measurements: not a map",
       Command("cmd.tsdb.get_measurements", "string"),
       {"warning Wrong value format for cmd.influxdb.query"}},
      {"measurements: no proc_id",
       StrMapCommand("cmd.tsdb.get_measurements", {}),
       {"warning Wrong process ID"}},
      {"measurements: unknown process",
       StrMapCommand("cmd.tsdb.get_measurements", {{"proc_id", "4"}}),
       {"error Can't find process id=4 ",
        "error Failed to get process and storage by procId err:unknown process"}},
      {"policies: not a map",
       Command("cmd.tsdb.get_retention_policies", "string"),
       {"error Wrong value format for cmd.skprocess.ctrl"}},
      {"policies: bad proc_id",
       StrMapCommand("cmd.tsdb.get_retention_policies", {{"proc_id", "x"}}),
       {"error Wrong process ID"}},
      {"policies: unknown process",
       StrMapCommand("cmd.tsdb.get_retention_policies", {{"proc_id", "4"}}),
       {"error Can't find process id=4 "}},
  };
  // An ID that is no number, such as "x", is refused just as an absent one is. "4" passes that
  // check and fails in the lookup, which gives two lines for measurements and one for retention
  // policies.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectOnlyLogged(c.msg, c.problems);
  }
}

TEST_F(QueryCommandsTest, EnergyCommandsReadProcessOneOrAreDropped) {
  // The peaks request names no process: its dev_id is a device, and the command goes to process 1
  // by itself. A response without results is answered with a text instead of peaks.
  EXPECT_CALL(db(), GetEnergyDataPoints).WillOnce(Return(storage::QueryResponse{}));
  const auto peaks = ObjectCommand(
      "cmd.tsdb.get_energy_peaks",
      R"({"dev_id":1,"peaks_count":1,"from":"2024-05-01T00:00:00Z","to":"2024-05-02T00:00:00Z"})");
  const brix::BrixMessage* reply = Send(peaks);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::get<std::string>(reply->Value), "No measurements");

  // An absent error means that the removal worked. The rest of the test relies on it, so a failure
  // stops the test here.
  ASSERT_FALSE(integr->RemoveProcess(1).has_value());  // it was not running
  logs.Clear();
  EXPECT_EQ(Send(peaks), nullptr);
  // Even an empty request gets as far as the lookup of process 1.
  EXPECT_EQ(Send(ObjectCommand("cmd.tsdb.get_missing_measurements", "{}")), nullptr);
  // One line for each of the two commands; equal lines are not merged.
  EXPECT_EQ(Problems(), (std::vector<std::string>{"error Can't find process id=1 ",
                                                  "error Can't find process id=1 "}));
}

}  // namespace
}  // namespace skelmor::api::testing
