// Retention policy, delete and write commands over a real Integration with mock storages.
#include <gtest/gtest.h>

#include "unit/api/admin_fixture.hpp"

namespace skelmor::api::testing {
namespace {

using ::testing::_;
using ::testing::Return;

// Process 1 is initialised but not started, which is enough for the commands to find its storage.
class MaintenanceCommandsTest : public AdminFixture {
 protected:
  MaintenanceCommandsTest() { process = AddProcess(Record(1)); }
  // This is the mock that the storage factory handed to process 1, so expectations set on it apply
  // to what the commands call.
  MockStorage& db() { return *StorageOf(1); }
  std::shared_ptr<pipeline::Process> process;
};

TEST_F(MaintenanceCommandsTest, RetentionPoliciesAreNeverAnswered) {
  // Each expectation allows exactly one call with these arguments. Even on a NiceMock, a call with
  // other arguments fails once its method has an expectation, so the table also proves that
  // refused commands do not reach these two methods.
  EXPECT_CALL(db(), AddRetentionPolicy("gen_x", "52w")).WillOnce(Return(brix::Result<void>{}));
  EXPECT_CALL(db(), UpdateRetentionPolicy("gen_y", "bad"))
      .WillOnce(Return(brix::Fail(R"(retention policy duration "bad" is not a duration literal)")));
  // Cases with several members missing pin down the order of the checks. Add looks at the process
  // ID before the name, while update looks at the name, then the duration, and at the process ID
  // last. With only a duration given, add therefore logs "Wrong process ID" and update logs
  // "Retention policy name is missing". The texts are compared whole, trailing spaces included.
  const struct {
    const char* name;
    brix::BrixMessage msg;
    std::vector<std::string> problems;
  } kCases[] = {
      {"add",
       StrMapCommand("cmd.tsdb.add_retention_policy",
                     {{"proc_id", "1"}, {"name", "gen_x"}, {"duration", "52w"}}),
       {}},
      {"update failing",
       StrMapCommand("cmd.tsdb.update_retention_policy",
                     {{"proc_id", "1"}, {"name", "gen_y"}, {"duration", "bad"}}),
       {R"(error Failed to update retention policy err:retention policy duration "bad" is not a duration literal)"}},
      {"add: not a map",
       Command("cmd.tsdb.add_retention_policy", "string"),
       {"warning Wrong value format for cmd.influxdb.query"}},
      {"add: no name and no proc_id",
       StrMapCommand("cmd.tsdb.add_retention_policy", {{"duration", "1d"}}),
       {"warning Wrong process ID"}},
      {"add: no name",
       StrMapCommand("cmd.tsdb.add_retention_policy", {{"proc_id", "1"}, {"duration", "1d"}}),
       {"warning Retention policy name is missing "}},
      {"add: no duration",
       StrMapCommand("cmd.tsdb.add_retention_policy", {{"proc_id", "1"}, {"name", "x"}}),
       {"warning Retention policy duration is missing "}},
      {"add: unknown process",
       StrMapCommand("cmd.tsdb.add_retention_policy",
                     {{"proc_id", "8"}, {"name", "x"}, {"duration", "1d"}}),
       {"error Can't find process id=8 ",
        "error Failed to get process and storage by procId err:unknown process"}},
      {"update: not a map",
       Command("cmd.tsdb.update_retention_policy", "string"),
       {"warning Wrong value format for cmd.influxdb.query"}},
      {"update: no name and no proc_id",
       StrMapCommand("cmd.tsdb.update_retention_policy", {{"duration", "1d"}}),
       {"warning Retention policy name is missing "}},
      {"update: no duration",
       StrMapCommand("cmd.tsdb.update_retention_policy", {{"name", "x"}}),
       {"warning Retention policy duration is missing "}},
      {"update: no proc_id",
       StrMapCommand("cmd.tsdb.update_retention_policy", {{"name", "x"}, {"duration", "1d"}}),
       {"error Wrong process ID=-1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectOnlyLogged(c.msg, c.problems);
  }
}

TEST_F(MaintenanceCommandsTest, DeleteObjectByType) {
  // Two cases name cq_1 but only one call is allowed, so the case with type "CQ" must be answered
  // ok without reaching DeleteCQ.
  EXPECT_CALL(db(), DeleteCQ("cq_1")).WillOnce(Return(brix::Result<void>{}));
  // The quote and the semicolon must arrive at the storage unchanged: the command neither escapes
  // nor rejects the name.
  EXPECT_CALL(db(), DeleteMeasurement("m\"; DROP DATABASE x"))
      .WillOnce(Return(brix::Fail("measurement not found")));
  const struct {
    const char* name;
    std::map<std::string, std::string> members;
    // Set to nullopt for requests that are refused before the storage is asked: they get a log
    // line and no reply. An error from the storage itself is both logged and reported. A proc_id
    // that is not a number, such as "one", shows up in the log as -1.
    std::optional<std::map<std::string, std::string>> reply;
    std::vector<std::string> problems;
  } kCases[] = {
      {"cq",
       {{"proc_id", "1"}, {"name", "cq_1"}, {"object_type", "cq"}},
       std::map<std::string, std::string>{{"status", "ok"}, {"error", ""}},
       {}},
      {"measurement failing",
       {{"proc_id", "1"}, {"name", "m\"; DROP DATABASE x"}, {"object_type", "measurement"}},
       std::map<std::string, std::string>{{"status", "error"}, {"error", "measurement not found"}},
       {"error Failed to delete measurement err:measurement not found"}},
      {"types are case-sensitive",
       {{"proc_id", "1"}, {"name", "cq_1"}, {"object_type", "CQ"}},
       std::map<std::string, std::string>{{"status", "ok"}, {"error", ""}},
       {}},
      {"no name",
       {{"proc_id", "1"}, {"object_type", "cq"}},
       std::nullopt,
       {"warning Object name is missing"}},
      {"no type",
       {{"proc_id", "1"}, {"name", "x"}},
       std::nullopt,
       {"error Object type is missing"}},
      {"bad proc_id",
       {{"proc_id", "one"}, {"name", "x"}, {"object_type", "cq"}},
       std::nullopt,
       {"error Wrong process ID=-1"}},
      {"unknown process",
       {{"proc_id", "6"}, {"name", "x"}, {"object_type", "cq"}},
       std::nullopt,
       {"error Can't find process id=6 ",
        "error Failed to get process and storage by procId err:unknown process"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    const brix::BrixMessage* reply = Send(StrMapCommand("cmd.tsdb.delete_object", c.members));
    EXPECT_EQ(Problems(), c.problems);
    if (!c.reply) {
      EXPECT_EQ(reply, nullptr);
      continue;
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Interface, "evt.tsdb.delete_object_report");
    EXPECT_EQ(reply->ValueType, "str_map");
    EXPECT_EQ(StrMap(*reply), *c.reply);
  }
  // This case stands outside the table because the table's loop builds each message with
  // StrMapCommand, and here the value must not be a map.
  logs.Clear();
  EXPECT_EQ(Send(Command("cmd.tsdb.delete_object", "string")), nullptr);
  EXPECT_EQ(Problems(), std::vector<std::string>{"warning Wrong value format"});
}

TEST_F(MaintenanceCommandsTest, DatabaseAndPolicyGoBetweenStopAndStart) {
  // The process is initialised but not running and no broker is reachable: the stop and the
  // start both fail, are logged around the drop, and the report carries only the drop's outcome.
  const struct {
    const char* type;
    brix::Result<void> outcome;
    std::map<std::string, std::string> reply;
    std::string failure;  // the storage operation's log line, if any
  } kCases[] = {
      {"database",
       brix::Fail("database is busy"),
       {{"status", "error"}, {"error", "database is busy"}},
       "error Failed to drop database err:database is busy"},
      {"retention_policy", brix::Result<void>{}, {{"status", "ok"}, {"error", ""}}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    logs.Clear();
    std::size_t linesAtDrop = 0;
    // Runs inside the mocked call and so counts the problems logged up to the moment of the drop.
    // After Send returns, the log alone could not show whether the drop came after the stop. It
    // refers to locals of this round, which is fine as WillOnce allows the call only once, during
    // the Send below.
    auto atDrop = [&](std::string_view) {
      linesAtDrop = Problems().size();
      return c.outcome;
    };
    if (std::string_view(c.type) == "database") {
      EXPECT_CALL(db(), DropDB("db1")).WillOnce(atDrop);
    } else {
      EXPECT_CALL(db(), DeleteRetentionPolicy("gen_raw")).WillOnce(atDrop);
    }
    const brix::BrixMessage* reply =
        Send(StrMapCommand("cmd.tsdb.delete_object",
                           {{"proc_id", "1"},
                            {"name", std::string_view(c.type) == "database" ? "db1" : "gen_raw"},
                            {"object_type", c.type}}));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(StrMap(*reply), c.reply);
    // In order: the failed stop, the drop (and its failure), the failed start; the process's
    // own lines about its connection may come in between.
    const auto problems = Problems();
    // Gives the index of the first line with the prefix, or problems.size() when there is none.
    auto at = [&](std::string_view prefix) {
      auto it = std::find_if(problems.begin(), problems.end(),
                             [&](const std::string& l) { return l.starts_with(prefix); });
      return static_cast<std::size_t>(it - problems.begin());
    };
    const std::size_t stop =
        at("error Failed to stop process ID=1: process ID=1 isn't running, nothing to stop");
    const std::size_t start = at("error Failed to start process ID=1: ");
    // An index below the size means that the line exists. It also rules out an empty list, in
    // which a missing stop line would get index 0 too and pass the next check.
    ASSERT_LT(start, problems.size());
    EXPECT_EQ(stop, 0u);
    EXPECT_EQ(linesAtDrop, 1u) << "the drop runs after the stop";
    if (!c.failure.empty()) {
      // The stop's line has index 0 and was the only one at the time of the drop, so the drop's
      // own failure must be the very next line, at index 1.
      EXPECT_EQ(problems[1], c.failure) << "and its failure is logged before the start";
    }
    // With linesAtDrop at 1, the failed start must have index 2 or higher. In the database case
    // the drop's failure fills index 1. In the retention policy case the drop logs nothing, so
    // some other line has to come between the drop and the failed start.
    EXPECT_LT(linesAtDrop, start);
  }
}

TEST_F(MaintenanceCommandsTest, WriteDataPointsStopsAtTheFirstPointWithoutFields) {
  // m1 is accepted, its null field being no obstacle. m2 has no fields and ends the loop, so m3 is
  // not added although it has a field. That makes one log line and a batch of 1 for gen_manual,
  // not 2.
  EXPECT_EQ(
      Send(ObjectCommand("cmd.tsdb.write_data_points", R"({"proc_id":1,"bucket":"gen_manual","dp":[
      {"name":"m1","tags":{"dev_id":"3"},"fields":{"value":1.5,"on":true,"label":"x","skip":null},"ts":5},
      {"name":"m2","tags":{"dev_id":"3"},"fields":{}},
      {"name":"m3","fields":{"value":2}}]})")),
      nullptr);
  EXPECT_EQ(Problems(),
            std::vector<std::string>{"error Can't create data point.Err:point has no fields"});
  // The point taken before the error stays in the batch: a bad point ends the command but does not
  // undo the ones before it.
  EXPECT_EQ(process->BatchSizesForTest()["gen_manual"], 1u);

  // The point is still waiting in the batch, so it is flushed, and the test gives the writer up to
  // 5 s to become idle before it ends.
  process->FlushForTest();
  ASSERT_TRUE(process->WaitWriterIdleForTest(5s));
}

TEST_F(MaintenanceCommandsTest, WriteDataPointsRefusals) {
  // A value of the wrong JSON type fails the whole request, even when it is only the ts of a
  // single point. A proc_id of 0 is refused as wrong, while 4 is a valid number without a process;
  // each has its own log text. An empty list is no error and logs nothing.
  const struct {
    const char* name;
    std::string value;
    std::vector<std::string> problems;
  } kCases[] = {
      {"proc_id as text",
       R"({"proc_id":"1","dp":[]})",
       {"error Wrong request value format for cmd.influxdb.write_data_points"}},
      {"ts as text",
       R"({"proc_id":1,"dp":[{"name":"m","fields":{"v":1},"ts":"now"}]})",
       {"error Wrong request value format for cmd.influxdb.write_data_points"}},
      {"proc_id 0", R"({"proc_id":0})", {"error Wrong process ID"}},
      {"unknown process", R"({"proc_id":4,"dp":[]})", {"error Can't find process with ID=4"}},
      {"empty list", R"({"proc_id":1,"bucket":"b","dp":[]})", {}},
      {"field with an empty name",
       R"({"proc_id":1,"bucket":"b","dp":[{"name":"m","fields":{"":1}}]})",
       {"error Can't create data point.Err:point has a field with an empty name"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectOnlyLogged(ObjectCommand("cmd.tsdb.write_data_points", c.value), c.problems);
  }
  // Neither the empty list nor the refused point may leave an entry for bucket b. This uses
  // count() because operator[] would give 0 for an empty batch as well and hide the difference.
  EXPECT_EQ(process->BatchSizesForTest().count("b"), 0u);
}

}  // namespace
}  // namespace skelmor::api::testing
