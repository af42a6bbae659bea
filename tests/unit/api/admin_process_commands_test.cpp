// Process, log level and manifest commands over a real Integration without a broker.
#include <gtest/gtest.h>

#include "brixlib/object_decoder.hpp"
#include "unit/api/admin_fixture.hpp"

namespace skelmor::api::testing {
namespace {

using skelmor::testing::ReadFile;
using skelmor::testing::WriteFile;

// Sends process, log level and manifest commands through the fixture's Send and checks the reply,
// the lines gathered in logs, and the state left in integr or in the files of the work directory.
// A test first adds its processes, then sends, because the outcome depends on which records exist.
// A null pointer from Send stands for a command that got no answer, so each reply is tested for
// null before it is read. The cases of a table share one fixture: logs are cleared for every case,
// but processes, files and the log level carry over to the next one.
class ProcessCommandsTest : public AdminFixture {};

TEST_F(ProcessCommandsTest, GetListHasIdConfigAndStateInOrder) {
  // With no process added the value has to be an empty list, not null.
  const brix::BrixMessage* empty = Send(Command("cmd.skprocess.get_list", "null"));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Interface, "evt.skprocess.proc_list_report");
  EXPECT_EQ(empty->ValueType, "object");
  EXPECT_EQ(brix::ValueText(empty->Value), "[]");

  auto secret = Record(2);
  secret.MqttBrokerUsername = "hub";  // a broker password goes with a user name
  secret.MqttBrokerPassword = "broker-secret";
  secret.InfluxPassword = "db-secret";
  // The second argument decides the state reported below: false leaves the process LOADED, true
  // makes it INITIALIZED.
  AddProcess(Record(1), false);
  AddProcess(secret, true);
  const brix::BrixMessage* list = Send(Command("cmd.skprocess.get_list", "null"));
  ASSERT_NE(list, nullptr);
  // Each Config part comes from the same encoder as the reply, so only the order ID, Config, State
  // and the order of the processes are fixed by hand here.
  const std::string want = "[{\"ID\":1,\"Config\":" + brix::EncodeJson(Record(1)).dump() +
                           ",\"State\":\"LOADED\"},{\"ID\":2,\"Config\":" +
                           brix::EncodeJson(pipeline::MaskSecrets(secret)).dump() +
                           ",\"State\":\"INITIALIZED\"}]";
  auto json = list->SerializeToJson();
  ASSERT_TRUE(json.has_value());
  // The key in front and the comma behind pin the whole value: an extra process before or after
  // the two would break the match.
  EXPECT_NE(json->find("\"val\":" + want + ","), std::string::npos) << *json;
  EXPECT_EQ(list->CorrelationID, "uid-1");
  // Both passwords contain the word "secret", so one search covers them in the log and one in the
  // reply.
  EXPECT_FALSE(logs.Contains("secret"));
  EXPECT_EQ(json->find("secret"), std::string::npos) << "passwords leave only as masks";
}

TEST_F(ProcessCommandsTest, UpdateConfigKeepsPasswordsSentBackAsMasks) {
  auto record = Record(1);
  record.MqttBrokerPassword = "broker-secret";
  record.InfluxPassword = "db-secret";
  auto process = AddProcess(record, false);
  // The record as get_list shows it, with one password masked and the other one changed.
  auto edited = pipeline::MaskSecrets(record);
  edited.InfluxPassword = "new-secret";
  edited.InfluxDB = "other";
  // The reply is not looked at here; what counts is the record the process holds afterwards.
  Send(ObjectCommand("cmd.skprocess.update_config", brix::EncodeJson(edited).dump()));
  EXPECT_EQ(process->Config().InfluxDB, "other");
  // A client that edits one field sends the whole record back, masks included. If a mask were
  // stored as it stands, the process would lose its real broker password.
  EXPECT_EQ(process->Config().MqttBrokerPassword, "broker-secret");
  EXPECT_EQ(process->Config().InfluxPassword, "new-secret");
}

TEST_F(ProcessCommandsTest, CtrlRepliesAndRefusals) {
  AddProcess(Record(1), false);
  // Added with true, process 3 is initialized but still does not count as running, which is why
  // stopping it fails below.
  AddProcess(Record(3), true);
  const std::string kNotRunning = "process ID=3 isn't running, nothing to stop";
  const struct {
    const char* name;
    brix::BrixMessage msg;
    std::optional<std::map<std::string, std::string>> reply;  // absent: not answered
    // What Problems() must return, each line starting with its level. An empty list means that a
    // failure is told in the reply alone.
    std::vector<std::string> problems;
  } kCases[] = {
      {"value of another type",
       Command("cmd.skprocess.ctrl", "string"),
       std::nullopt,
       {"warning Wrong value format for cmd.skprocess.ctrl"}},
      {"no operation",
       StrMapCommand("cmd.skprocess.ctrl", {{"proc_id", "1"}}),
       std::nullopt,
       {"warning Operation is missing"}},
      {"empty operation",
       StrMapCommand("cmd.skprocess.ctrl", {{"operation", ""}, {"proc_id", "1"}}),
       std::nullopt,
       {"warning Operation is missing"}},
      {"no proc_id",
       StrMapCommand("cmd.skprocess.ctrl", {{"operation", "stop"}}),
       std::nullopt,
       {"warning Invalid procID=-1"}},
      {"negative proc_id",
       StrMapCommand("cmd.skprocess.ctrl", {{"operation", "stop"}, {"proc_id", "-3"}}),
       std::nullopt,
       {"warning Invalid procID=-3"}},
      {"unknown process",
       StrMapCommand("cmd.skprocess.ctrl", {{"operation", "delete"}, {"proc_id", "9"}}),
       std::map<std::string, std::string>{
           {"op", "delete"}, {"status", "error"}, {"error", "unknown process id=9"}},
       {}},
      {"restart is no operation",
       StrMapCommand("cmd.skprocess.ctrl", {{"operation", "restart"}, {"proc_id", "3"}}),
       std::map<std::string, std::string>{{"op", "restart"}, {"status", "ok"}, {"error", ""}},
       {}},
      {"operations are case-sensitive",
       StrMapCommand("cmd.skprocess.ctrl", {{"operation", "Stop"}, {"proc_id", "3"}}),
       std::map<std::string, std::string>{{"op", "Stop"}, {"status", "ok"}, {"error", ""}},
       {}},
      {"stop of a process that is not running",
       StrMapCommand("cmd.skprocess.ctrl", {{"operation", "stop"}, {"proc_id", "3"}}),
       std::map<std::string, std::string>{
           {"op", "stop"}, {"status", "error"}, {"error", kNotRunning}},
       {}},
  };
  // A missing proc_id reads as -1 and is refused by the same check as -3, without a reply. ID 9
  // passes that check and fails only in the lookup, so it is answered with an error map. An
  // operation name that is not known, such as "restart" or "Stop", is answered with ok and an
  // empty error.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    const brix::BrixMessage* reply = Send(c.msg);
    EXPECT_EQ(Problems(), c.problems);
    // Cases without a reply end here, since the checks below read through the pointer.
    if (!c.reply) {
      EXPECT_EQ(reply, nullptr);
      continue;
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Interface, "evt.skprocess.ctrl_report");
    EXPECT_EQ(reply->ValueType, "str_map");
    EXPECT_EQ(StrMap(*reply), *c.reply);
  }
  // No case may remove a process: the one delete was aimed at ID 9, so processes 1 and 3 are both
  // still there.
  EXPECT_EQ(integr->Processes().size(), 2u);
}

TEST_F(ProcessCommandsTest, DeleteOfAStoppedProcessRemovesItAndReportsTheStopError) {
  AddProcess(Record(1), false);
  AddProcess(Record(2), true);
  const brix::BrixMessage* reply =
      Send(StrMapCommand("cmd.skprocess.ctrl", {{"operation", "delete"}, {"proc_id", "2"}}));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(StrMap(*reply), (std::map<std::string, std::string>{
                                {"op", "delete"},
                                {"status", "error"},
                                {"error", "process ID=2 isn't running, nothing to stop"}}));
  // The failed stop does not hold up the removal. The reply says "error", yet process 2 is gone
  // and process 1 is untouched, so status "error" after a delete does not mean that the process
  // still exists.
  ASSERT_EQ(integr->Processes().size(), 1u);
  EXPECT_EQ(integr->Processes()[0]->ID(), 1);
}

TEST_F(ProcessCommandsTest, AddCreatesTheNextProcessFromTheDefaultsAndSavesIt) {
  const brix::BrixMessage* reply = Send(Command("cmd.skprocess.add", "null"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(StrMap(*reply),
            (std::map<std::string, std::string>{{"op", "add"}, {"status", "ok"}, {"error", ""}}));
  ASSERT_EQ(integr->Processes().size(), 1u);
  EXPECT_EQ(integr->Processes()[0]->ID(), 2);  // the defaults file holds ID 1
  // The new record is already in the store file when the reply arrives; no further command is
  // needed to save it.
  EXPECT_NE(ReadFile(integr->StoreFullPath()).find("\"ID\":2"), std::string::npos);
}

TEST_F(ProcessCommandsTest, UpdateConfig) {
  // All the cases work on this one process. Only the last one reaches it, as the others are
  // refused while decoding or look for ID 42.
  AddProcess(Record(1), true);
  const struct {
    const char* name;
    std::string value;  // empty: a text value instead of an object
    std::optional<std::map<std::string, std::string>> reply;
    std::vector<std::string> problems;
  } kCases[] = {
      {"not an object", "", std::nullopt, {"error Wrong configuration format"}},
      {"a field of the wrong kind",
       R"({"ID":"1"})",
       std::nullopt,
       {"error Wrong configuration format"}},
      {"no process with that ID",
       R"({"ID":42,"InfluxPassword":"hunter2"})",
       std::map<std::string, std::string>{
           {"op", "update_config"}, {"status", "error"}, {"error", "process ID=42 not found"}},
       {"error Err while updating proc config err :process ID=42 not found"}},
      {"a process that is not running: the restart's stop fails",
       R"({"ID":1,"MqttBrokerPassword":"hunter2","InfluxDB":"other"})",
       std::map<std::string, std::string>{{"op", "update_config"},
                                          {"status", "error"},
                                          {"error", "process ID=1 isn't running, nothing to stop"}},
       {"error Err while updating proc config err :process ID=1 isn't running, nothing to stop"}},
  };
  // A value that cannot be decoded gets no reply, as with the ID given as the text "1". Once it is
  // decoded, a failure is both logged and sent back with the same error text, as with ID 42.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    brix::BrixMessage msg = c.value.empty() ? Command("cmd.skprocess.update_config", "string")
                                            : ObjectCommand("cmd.skprocess.update_config", c.value);
    // The text "{}" would be a valid object if it were parsed, so this case shows that the kind of
    // the value decides and not its content.
    if (c.value.empty()) msg.Value = std::string("{}");
    const brix::BrixMessage* reply = Send(msg);
    auto problems = Problems();
    // Lines tagged <tsdb> are dropped so that a case lists only the lines of the command itself.
    std::erase_if(problems,
                  [](const std::string& l) { return l.find("<tsdb>") != std::string::npos; });
    EXPECT_EQ(problems, c.problems);
    // Two cases send this word as a password, one for an unknown process and one for process 1.
    // Neither failure may write it to the log.
    EXPECT_FALSE(logs.Contains("hunter2"));
    if (!c.reply) {
      EXPECT_EQ(reply, nullptr);
    } else {
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(StrMap(*reply), *c.reply);
    }
  }
}

TEST_F(ProcessCommandsTest, ResetToDefaultEndsWithStatusZeroEvenWhenBothStepsFail) {
  // With both default files gone, the reset of the configuration and the reset of the processes
  // each have nothing to read.
  std::filesystem::remove(workDir_.Path() / "defaults" / "config.json");
  std::filesystem::remove(workDir_.Path() / "defaults" / "influxdb.json");
  EXPECT_EQ(Send(Command("cmd.skprocess.reset_to_default", "null")), nullptr);
  // The fixture records the status instead of letting the test program end, so the checks can go
  // on after the command.
  EXPECT_EQ(exitStatus, 0);
  // Both lines must be present: a failure in one step does not keep the other from being tried.
  // Only the fixed start of each line is compared, not the cause that follows it.
  EXPECT_TRUE(logs.Contains("error Failed to load default configs.Err:"));
  EXPECT_TRUE(logs.Contains("error Failed to reset configs to default.Err:"));
}

TEST_F(ProcessCommandsTest, ResetToDefaultRestoresTheConfigurationFile) {
  WriteFile(workDir_.Path() / "defaults" / "config.json", R"({"log_level":"trace"})");
  // Without default process records the reset of the processes fails at once instead of
  // connecting to a broker.
  std::filesystem::remove(workDir_.Path() / "defaults" / "influxdb.json");
  EXPECT_EQ(Send(Command("cmd.skprocess.reset_to_default", "null")), nullptr);
  EXPECT_EQ(exitStatus, 0);
  // The text must match exactly, and it must be there although the reset of the processes failed.
  EXPECT_EQ(ReadFile(workDir_.Path() / "data" / "config.json"), R"({"log_level":"trace"})");
}

TEST_F(ProcessCommandsTest, SetLogLevel) {
  // The logger is one object for the whole program, so the level set by one case is still in force
  // when the next one starts.
  auto& logger = brix::log::Logger::Instance();
  const auto configFile = workDir_.Path() / "data" / "config.json";
  // The order of the cases matters: the two refused values expect the level and the stored text
  // that "warn" left behind.
  const struct {
    const char* name;
    brix::Value value;
    brix::log::Level level;  // in force afterwards
    // The text is stored as it was sent: "DEBUG" stays in upper case in the file, while the log
    // line shows the level as "debug".
    std::string stored;      // "log_level" in the file afterwards
    // "warn" expects no line at all, because the message about the update has level info and the
    // new level, warning, already hides it.
    std::vector<std::string> lines;
  } kCases[] = {
      {"upper case name",
       std::string("DEBUG"),
       brix::log::Level::Debug,
       "DEBUG",
       {"info Log level updated to = debug"}},
      {"warn is warning", std::string("warn"), brix::log::Level::Warning, "warn", {}},
      {"no level name",
       std::string("verbose"),
       brix::log::Level::Warning,
       "warn",
       {R"(error Failed to update log level.Err: not a valid log level: "verbose")"}},
      {"not a text",
       brix::Value(5L),
       brix::log::Level::Warning,
       "warn",
       {"error Failed to set log level er: invalid value=5 type=string exp=int"}},
      {"trace",
       std::string("trace"),
       brix::log::Level::Trace,
       "trace",
       {"info Log level updated to = trace"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    brix::BrixMessage msg = Command("cmd.log.set_level", "string");
    // The declared type stays "string" while the value may be something else, which is how the
    // number 5 gets to the command.
    msg.Value = c.value;
    EXPECT_EQ(Send(msg), nullptr);
    EXPECT_EQ(logger.GetLevel(), c.level);
    EXPECT_NE(ReadFile(configFile).find("\"log_level\":\"" + c.stored + "\""), std::string::npos);
    auto lines = logs.Lines();
    // The last case turns trace on, which can let unrelated trace lines into the log.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("trace "); });
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(ProcessCommandsTest, SetLogLevelKeepsTheLevelWhenTheFileCannotBeSaved) {
  // The directory does not exist, so writing the file fails.
  configs.path = (workDir_.Path() / "missing-dir" / "config.json").string();
  brix::BrixMessage msg = Command("cmd.log.set_level", "string");
  msg.Value = std::string("debug");
  Send(msg);
  // The new level is in force even though it could not be stored; a failed save does not undo it.
  EXPECT_EQ(brix::log::Logger::Instance().GetLevel(), brix::log::Level::Debug);
  EXPECT_TRUE(logs.Contains("error Failed to save config file: "));
  // At level debug an info line would show up, so its absence means that success is reported only
  // after a save that worked.
  EXPECT_FALSE(logs.Contains("Log level updated"));
}

TEST_F(ProcessCommandsTest, GetManifestWritesEveryKeyWithItsDefault) {
  const auto file = workDir_.Path() / "defaults" / "app-manifest.json";
  // The file gives one entry with just an id and a val, plus two keys that the manifest does not
  // know: "extra" and "unknown".
  WriteFile(
      file,
      R"({"configs":[{"id":"log_level","val":{"default":"info"},"extra":1}],"unknown":true})");
  const brix::BrixMessage* reply = Send(Command("cmd.app.get_manifest", "null"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Interface, "evt.app.manifest_report");
  EXPECT_EQ(reply->ValueType, "object");
  // Unknown keys are dropped and absent ones are filled in by kind: val_t becomes an empty text,
  // is_required becomes false, label and ui_blocks become null. The content of val passes through
  // unchanged.
  EXPECT_EQ(
      brix::ValueText(reply->Value),
      R"({"configs":[{"id":"log_level","label":null,"val_t":"","ui":{"type":"","select":null},)"
      R"("val":{"default":"info"},"is_required":false,"config_point":"","hidden":false}],)"
      R"("ui_blocks":null,"ui_buttons":null,"auth":{"type":"","code_grant_login_page_url":"",)"
      R"("redirect_url":"","client_id":"","secret":"","partner_id":"","auth_endpoint":""},)"
      R"("init_flow":null,"services":null,"config_state":null})");

  logs.Clear();
  // An object where a list is expected makes decoding fail. That gives two lines, one from the
  // loader and one from the command, and no reply.
  WriteFile(file, R"({"configs":{}})");
  EXPECT_EQ(Send(Command("cmd.app.get_manifest", "null")), nullptr);
  EXPECT_EQ(Problems().size(), 2u);
  EXPECT_TRUE(logs.Contains("error <FlMan> Can't unmarshal manifest file"));
  EXPECT_TRUE(logs.Contains("error Failed to load manifest file err: json: cannot unmarshal"));

  logs.Clear();
  std::filesystem::remove(file);
  EXPECT_EQ(Send(Command("cmd.app.get_manifest", "null")), nullptr);
  // A file that cannot be opened also logs twice, but with another first line than a file that
  // cannot be decoded.
  EXPECT_EQ(Problems(),
            (std::vector<std::string>{"error <manifest> Can't open manifest file",
                                      "error Failed to load manifest file err: open " +
                                          file.string() + ": no such file or directory"}));
}

TEST_F(ProcessCommandsTest, GetConfigsIsOnlyLogged) {
  EXPECT_EQ(Send(Command("cmd.tsdb.get_configs", "null")), nullptr);
  EXPECT_EQ(Problems(),
            std::vector<std::string>{"warning Getting TSDB configs not implemented yet"});
}

}  // namespace
}  // namespace skelmor::api::testing
