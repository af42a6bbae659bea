// The Admin API on the bus: a real Mosquitto broker with the site registry simulator, a real
// influxd behind process 1, and a client that publishes commands and reads the replies.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "integration/api/admin_stack.hpp"
#include "storage/mapping.hpp"
#include "storage/point.hpp"
#include "support/influxdb_server.hpp"
#include "support/log_capture.hpp"
#include "support/site_registry_simulator.hpp"

#ifndef SITE_REGISTRY_SIMULATOR
#define SITE_REGISTRY_SIMULATOR ""
#endif

namespace skelmor::testing {
namespace {

using namespace std::chrono_literals;

// The pointers exist only so that the registration runs during static initialisation, before the
// tests start. GoogleTest owns both environments, sets them up in the order of registration and
// tears them down in reverse.
[[maybe_unused]] auto* const kRegistry = ::testing::AddGlobalTestEnvironment(
    new RegistryEnvironment(SITE_REGISTRY_SIMULATOR, SAMPLE_SITE_FILE));
[[maybe_unused]] auto* const kInfluxdb =
    ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

// Gives each test its own database on the shared influxd: StopAndStartThroughCtrl gets
// "admin_StopAndStartThroughCtrl". It must be called while a test runs, because
// current_test_info() is null outside one.
std::string TestDbName() {
  std::string name =
      std::string("admin_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name) {
    // The cast is needed because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// GoogleTest creates a new fixture object for each test, so each test boots and shuts down a stack
// of its own; only the broker and the shared influxd live across tests. Helpers talk to process 1
// over the bus, as an operator would, and return an empty value after recording a failure.
class AdminBusTest : public ::testing::Test {
 protected:
  // A failed ASSERT in bringUp() only returns from bringUp(), so the wrapper is what makes SetUp
  // stop too. After a fatal failure here GoogleTest skips the test body, which may therefore use
  // `stack` unchecked.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(bringUp(InfluxdbEnvironment::Server().Url())); }

  // The stack with process 1 writing into the test's own database on that influxd.
  void bringUp(const std::string& influxUrl, pipeline::BatchWriterOptions writer = {}) {
    ASSERT_STRNE(SITE_REGISTRY_SIMULATOR, "") << "the tools folder is not part of the build";
    stack = std::make_unique<AdminApiStack>(RegistryEnvironment::Broker().Uri(), influxUrl,
                                            TestDbName(), "optimized", writer);
    // The constructor does not throw for a part that fails to come up; it records the reason,
    // which is turned into a test failure here.
    ASSERT_TRUE(stack->ok()) << stack->failure();
  }

  // Sends one command and waits up to the 10 s default of Request(). A missing reply is recorded
  // with EXPECT, since ASSERT cannot be used in a function that returns a value, and gives
  // nullptr, so callers check the pointer before using it. The message after EXPECT_TRUE is
  // evaluated only on failure, so error() is not read on a good reply.
  brix::BrixMessagePtr Ask(const brix::BrixMessage& request) {
    auto reply = stack->Request(request);
    EXPECT_TRUE(reply.has_value()) << request.Interface << ": " << reply.error().Text();
    return reply.value_or(nullptr);
  }
  // The "State" of process 1 in a fresh process list.
  std::string StateOfProcessOne() {
    auto reply = Ask(*brix::NewMessage("cmd.skprocess.get_list", "skelmor", "null", {},
                                       std::nullopt, std::nullopt, nullptr));
    if (!reply) return "";
    auto list = nlohmann::json::parse(reply->ValueObj);
    // at() throws on an empty list or a missing member, which fails the test instead of passing
    // off a default as the state.
    return list.at(0).at("State").get<std::string>();
  }
  // The text of a raw query's reply value.
  std::string Query(const std::string& statement) {
    // Without a reply the text is empty, so a polling caller finds no match and goes on, but the
    // failure Ask() recorded still fails the test.
    auto reply = Ask(StrMapCommand("cmd.tsdb.query", {{"proc_id", "1"}, {"query", statement}}));
    return reply ? reply->ValueObj : "";
  }

  // Declared before `stack` so that it is destroyed after it and still captures what the shutdown
  // logs.
  LogCapture logs{brix::log::Level::Info};
  std::unique_ptr<AdminApiStack> stack;
};

TEST_F(AdminBusTest, RepliesGoToRespToOrToTheEventTopic) {
  auto events = std::make_shared<brix::MessageCh>(10);
  // The subscription and the channel are in place before the first command, so no event can slip
  // past the checks below.
  ASSERT_TRUE(stack->client->Subscribe(kAdminEventTopic).has_value());
  stack->client->RegisterChannel("events", events,
                                 brix::BrixFilter{std::string(kAdminEventTopic), "*", "*"});

  auto request = brix::NewMessage("cmd.skprocess.get_list", "skelmor", "null", {}, std::nullopt,
                                  std::nullopt, nullptr);
  auto reply = Ask(*request);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Interface, "evt.skprocess.proc_list_report");
  EXPECT_EQ(reply->Service, "skelmor");
  EXPECT_EQ(reply->ValueType, "object");
  EXPECT_EQ(reply->CorrelationID, request->UID);
  // Only the two ends of the text are compared; the configuration members between them are left
  // open.
  EXPECT_TRUE(reply->ValueObj.starts_with(R"([{"ID":1,"Config":{"ID":1,"Name":"Default",)"))
      << reply->ValueObj;
  EXPECT_TRUE(reply->ValueObj.ends_with(R"(},"State":"RUNNING"}])")) << reply->ValueObj;
  // An event later than this 300 ms window would not go unnoticed: it would be popped below in
  // place of the expected one and fail the CorrelationID check.
  EXPECT_FALSE(events->PopFor(300ms).has_value())
      << "a request with resp_to is answered there only";

  // Without resp_to the reply goes to the event topic; other services and letter cases get none.
  auto withoutTopic = *request;
  // Request() sets "resp_to" on its own copy, so `*request` still has none and neither do the
  // copies made here.
  withoutTopic.UID = "no-resp-to";
  auto otherService = withoutTopic;
  otherService.Service = "Skelmor";
  auto otherCase = withoutTopic;
  otherCase.Interface = "cmd.skprocess.Get_list";
  // The answerable message goes last, after the two that must be ignored. All three carry the UID
  // "no-resp-to", so the CorrelationID cannot tell their replies apart; the check that no second
  // event follows does.
  for (const auto* msg : {&otherService, &otherCase, &withoutTopic}) {
    ASSERT_TRUE(stack->client->PublishToTopic(kAdminCommandTopic, *msg).has_value());
  }
  auto event = events->PopFor(10s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)->Payload->Interface, "evt.skprocess.proc_list_report");
  EXPECT_EQ((*event)->Payload->CorrelationID, "no-resp-to");
  EXPECT_FALSE(events->PopFor(300ms).has_value());
  EXPECT_TRUE(logs.Contains("error Unknown cmd type=cmd.skprocess.Get_list"));
  // The expected line holds the first 32 characters of the reply value, followed by three dots.
  EXPECT_TRUE(
      logs.Contains("info <- evt skelmor evt.skprocess.proc_list_report "
                    "[{\"ID\":1,\"Config\":{\"ID\":1,\"Name\"..."));
  stack->client->UnregisterChannel("events");
}

TEST_F(AdminBusTest, StopAndStartThroughCtrl) {
  // The order matters: the stack autostarts process 1, so "stop" finds it running and "start"
  // finds it stopped.
  for (const auto& [operation, state] :
       {std::pair{"stop", "STOPPED"}, std::pair{"start", "RUNNING"}}) {
    SCOPED_TRACE(operation);
    auto reply =
        Ask(StrMapCommand("cmd.skprocess.ctrl", {{"operation", operation}, {"proc_id", "1"}}));
    ASSERT_NE(reply, nullptr);
    // An empty "error" member leaves nothing after its colon, so success reads "map[error: op:stop
    // status:ok]".
    EXPECT_EQ(brix::ValueText(reply->Value), fmt::format("map[error: op:{} status:ok]", operation));
    // The state comes from a separate list request, so the reply's "ok" alone does not pass the
    // test.
    EXPECT_EQ(StateOfProcessOne(), state);
  }
}

TEST_F(AdminBusTest, WrittenPointsAreListedAndQueried) {
  auto write =
      ObjectCommand("cmd.tsdb.write_data_points", R"({"proc_id":1,"bucket":"gen_default","dp":[
      {"name":"admin_probe","tags":{"dev_id":"5"},"fields":{"value":2.5},"ts":1}]})");
  ASSERT_TRUE(stack->client->PublishToTopic(kAdminCommandTopic, write).has_value());
  const std::string select = "SELECT \"value\",\"dev_id\" FROM \"" + stack->dbName() +
                             "\".\"gen_default\".\"admin_probe\"";
  // The write was published without waiting for a reply, so the test polls until the row shows. A
  // row ends with the selected columns in order, value then dev_id, hence the fragment ,2.5,"5"].
  ASSERT_TRUE(Eventually([&] { return Query(select).find(",2.5,\"5\"]") != std::string::npos; },
                         15s, 200ms))
      << Query(select);

  auto measurements = Ask(StrMapCommand("cmd.tsdb.get_measurements", {{"proc_id", "1"}}));
  ASSERT_NE(measurements, nullptr);
  EXPECT_EQ(measurements->Interface, "evt.tsdb.measurements_report");
  EXPECT_EQ(brix::ValueText(measurements->Value), "[admin_probe]");

  auto policies = Ask(StrMapCommand("cmd.tsdb.get_retention_policies", {{"proc_id", "1"}}));
  ASSERT_NE(policies, nullptr);
  // Comparing the whole text fixes the order of the policies as well as their names.
  EXPECT_EQ(brix::ValueText(policies->Value),
            "[autogen gen_year gen_month gen_week gen_day gen_raw gen_default]");

  auto points = Ask(ObjectCommand(
      "cmd.tsdb.get_data_points",
      R"({"proc_id":1,"measurement_name":"admin_probe","relative_time":"1h","filters":{"devices":["5"]}})"));
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->Interface, "evt.tsdb.data_points_report");
  EXPECT_NE(points->ValueObj.find(",2.5]"), std::string::npos) << points->ValueObj;
}

TEST_F(AdminBusTest, EnergyPeaksAndGapsFromStoredSums) {
  // Hourly energy of device 17 on three days, ten days back (inside every tier's retention).
  using std::chrono::hours;
  // Flooring to days gives midnight UTC, so the hours added below are fixed UTC hours whenever the
  // test runs.
  const auto day1 = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                    std::chrono::days(10);
  // The daily totals are 2 + 3.5 + 3.5 = 9, then 1, then 4, which makes 14 over the three days.
  const std::pair<brix::TimePoint, double> kSums[] = {{day1 + hours(10), 2.0},
                                                      {day1 + hours(11), 3.5},
                                                      {day1 + hours(12), 3.5},
                                                      {day1 + hours(24 + 9), 1.0},
                                                      {day1 + hours(48 + 18), 4.0}};
  // The policy is looked up for the profile "optimized", which must stay the one bringUp() gives
  // the stack.
  storage::PointBatch batch{.Database = stack->dbName(),
                            .RetentionPolicy = std::string(storage::ResolveWriteRetentionPolicyName(
                                storage::kEnergySampled, "optimized"))};
  for (const auto& [t, kwh] : kSums) {
    auto point = storage::NewPoint(std::string(storage::kEnergySampled),
                                   {{"dev_id", "17"}, {"dir", "import"}}, {{"value", kwh}}, t);
    ASSERT_TRUE(point.has_value());
    batch.Points.push_back(*point);
  }
  // Writing straight through the process's storage skips the bus and the batching, so the queries
  // below need no polling.
  auto storage = stack->integration->GetProcessByID(1)->Storage();
  ASSERT_TRUE(storage->WriteDataPoints(batch).has_value());
  auto at = [](brix::TimePoint t) {
    return brix::FormatRFC3339(t, brix::Zone::Utc, brix::Fraction::None);
  };

  // `want` is the exact reply text; an empty one marks the case that expects the error report. In
  // the hourly case 10:00 to 13:00 sums to 9 and the end is inclusive, so 13:00 is listed as
  // missing. The tie at 11:00 and 12:00 yields one peak, at the earlier hour. The average covers
  // the listed peaks, not all sums: (9 + 4) / 2 = 6.5 in the daily case, where peaks_count 2
  // leaves out the day with 1. With a one-hour window the same gap at 13:00 is no longer reported.
  const struct {
    const char* name;
    std::string interface;
    std::string request;
    std::string want;
  } kCases[] = {
      {"hourly peaks with a gap at the end", "cmd.tsdb.get_energy_peaks",
       fmt::format(R"({{"dev_id":17,"from":"{}","to":"{}","peaks_count":3}})", at(day1 + hours(10)),
                   at(day1 + hours(13))),
       fmt::format(
           R"({{"energy_import":9,"peaks":{{"{}":3.5}},"average":3.5,"missing_data":["{}"]}})",
           at(day1 + hours(11)), at(day1 + hours(13)))},
      {"daily sums over three days", "cmd.tsdb.get_energy_peaks",
       fmt::format(R"({{"dev_id":17,"interval":"1d","from":"{}","to":"{}","peaks_count":2}})",
                   at(day1 + hours(10)), at(day1 + hours(48 + 18))),
       fmt::format(R"({{"energy_import":14,"peaks":{{"{}":9,"{}":4}},"average":6.5}})", at(day1),
                   at(day1 + hours(48)))},
      {"gaps with a wide window", "cmd.tsdb.get_missing_measurements",
       fmt::format(R"({{"dev_id":17,"from":"{}","to":"{}","missing_data_window":"1h"}})",
                   at(day1 + hours(10)), at(day1 + hours(13))),
       R"({"missing_data_window":"1h0m0s"})"},
      {"another device has nothing", "cmd.tsdb.get_missing_measurements",
       fmt::format(R"({{"dev_id":18,"from":"{}","to":"{}"}})", at(day1), at(day1 + hours(13))), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = Ask(ObjectCommand(c.interface, c.request));
    ASSERT_NE(reply, nullptr);
    if (c.want.empty()) {
      EXPECT_EQ(reply->Interface, "evt.error.report");
      EXPECT_EQ(brix::ValueText(reply->Value), "No measurements: all_missing");
    } else {
      EXPECT_EQ(reply->ValueObj, c.want);
    }
  }
}

TEST_F(AdminBusTest, MalformedRequestsGetTheErrorReplyOrNone) {
  auto peaks = Ask(StrMapCommand("cmd.tsdb.get_energy_peaks", {{"dev_id", "17"}}));
  ASSERT_NE(peaks, nullptr);
  EXPECT_EQ(peaks->Interface, "evt.error.report");
  // Only the prefix is compared, so the detail after it may change freely.
  EXPECT_TRUE(brix::ValueText(peaks->Value).starts_with("Invalid request: "))
      << brix::ValueText(peaks->Value);

  // Calls Request() directly because the time-out is the expected result here and Ask() would
  // record it as a failure. The short wait keeps the test quick.
  auto silent =
      stack->Request(ObjectCommand("cmd.tsdb.get_data_points", R"({"proc_id":"1"})"), 500ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Text(), "timeout");
  EXPECT_TRUE(logs.Contains("error Wrong request value format for cmd.influxdb.get_data_points"));
}

TEST_F(AdminBusTest, DeletingTheDatabaseOfAStoppedProcessStartsItAgain) {
  // Stopping first makes the stop inside the delete command fail. The checks below show that this
  // is logged but does not end the command: the database is deleted and the process started.
  ASSERT_NE(Ask(StrMapCommand("cmd.skprocess.ctrl", {{"operation", "stop"}, {"proc_id", "1"}})),
            nullptr);
  ASSERT_EQ(StateOfProcessOne(), "STOPPED");
  auto reply = Ask(
      StrMapCommand("cmd.tsdb.delete_object",
                    {{"proc_id", "1"}, {"name", stack->dbName()}, {"object_type", "database"}}));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Interface, "evt.tsdb.delete_object_report");
  EXPECT_EQ(brix::ValueText(reply->Value), "map[error: status:ok]");
  EXPECT_TRUE(logs.Contains(
      "error Failed to stop process ID=1: process ID=1 isn't running, nothing to stop"));
  EXPECT_FALSE(logs.Contains("Failed to start process"));
  EXPECT_EQ(StateOfProcessOne(), "RUNNING");
}

TEST_F(AdminBusTest, HostileNamesStayOneName) {
  // A real database, so that a DROP escaping from one of the names below would have a visible
  // effect.
  const std::string victim = stack->dbName() + "_victim";
  Query("CREATE DATABASE \"" + victim + "\"");
  // The text closes the quoted identifier and goes on with a complete statement and a DROP. It
  // must end up as a single policy name, quotes and semicolon included.
  const std::string hostile =
      "evil\" ON \"" + victim + "\" DURATION 1d REPLICATION 1; DROP DATABASE \"" + victim;
  // These commands are published without waiting for replies. The later checks do not poll, so
  // they rely on the commands being handled in the order they were published.
  for (const char* command :
       {"cmd.tsdb.add_retention_policy", "cmd.tsdb.update_retention_policy"}) {
    ASSERT_TRUE(
        stack->client
            ->PublishToTopic(
                kAdminCommandTopic,
                StrMapCommand(command, {{"proc_id", "1"}, {"name", hostile}, {"duration", "1d"}}))
            .has_value());
  }
  // A duration cannot be quoted like a name, so this one has to be refused as a whole, and "p2"
  // must not appear among the policies.
  ASSERT_TRUE(stack->client
                  ->PublishToTopic(
                      kAdminCommandTopic,
                      StrMapCommand(
                          "cmd.tsdb.add_retention_policy",
                          {{"proc_id", "1"}, {"name", "p2"}, {"duration", "1d; DROP DATABASE x"}}))
                  .has_value());
  auto deleted =
      Ask(StrMapCommand("cmd.tsdb.delete_object", {{"proc_id", "1"},
                                                   {"name", "m\"; DROP DATABASE \"" + victim},
                                                   {"object_type", "measurement"}}));
  ASSERT_NE(deleted, nullptr);

  auto policies = Ask(StrMapCommand("cmd.tsdb.get_retention_policies", {{"proc_id", "1"}}));
  ASSERT_NE(policies, nullptr);
  auto names = std::get<std::vector<std::string>>(policies->Value);
  // Finding the whole text as one list element shows that it was stored as a name and not split
  // into statements.
  EXPECT_NE(std::find(names.begin(), names.end(), hostile), names.end())
      << brix::ValueText(policies->Value);
  EXPECT_EQ(std::find(names.begin(), names.end(), "p2"), names.end());
  EXPECT_TRUE(logs.Contains(
      R"(error Failed to add retention policy err:retention policy duration "1d; DROP DATABASE x" is not a duration literal)"));
  EXPECT_NE(Query("SHOW DATABASES").find("\"" + victim + "\""), std::string::npos);
}

// A reading collected by process 1 shows in the counters that "cmd.tsdb.get_stats" reports.
TEST_F(AdminBusTest, StatsReportCountsACollectedReading) {
  auto reading = brix::NewMessage("evt.lvl.report", "battery", "int", std::int64_t{80},
                                  std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(
      stack->client->PublishToTopic("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:3_0", *reading)
          .has_value());
  // One message serves every poll, so its UID stays the same and the CorrelationID check holds
  // each time.
  auto request = *brix::NewMessage("cmd.tsdb.get_stats", "skelmor", "null", {}, std::nullopt,
                                   std::nullopt, nullptr);
  // Kept outside the lambda so that the last report is available to the failure message and to the
  // checks after the wait.
  nlohmann::json process;
  ASSERT_TRUE(Eventually(
      [&] {
        auto reply = Ask(request);
        if (!reply) return false;
        EXPECT_EQ(reply->Interface, "evt.tsdb.stats_report");
        EXPECT_EQ(reply->ValueType, "object");
        EXPECT_EQ(reply->CorrelationID, request.UID);
        process = nlohmann::json::parse(reply->ValueObj).at("processes").at(0);
        return process.at("batches_written") == 1;  // the 1 s save interval wrote it
      },
      15s, 200ms))
      << process.dump();
  EXPECT_EQ(process.at("id"), 1);
  EXPECT_EQ(process.at("name"), "Default");
  EXPECT_EQ(process.at("state"), "RUNNING");
  EXPECT_EQ(process.at("received"), 1);
  EXPECT_EQ(process.at("points_written").at("gen_default"), 1);
  EXPECT_TRUE(process.at("last_point_time").get<std::string>().ends_with("Z"));
}

TEST_F(AdminBusTest, ACommandThatThrowsIsLoggedAndTheNextIsAnswered) {
  // The program's end after a reset is replaced by a fault: it escapes the command.
  stack->onExit = [](int) { throw std::runtime_error("exit refused by the test"); };
  ASSERT_TRUE(
      stack->client
          ->PublishToTopic(kAdminCommandTopic,
                           *brix::NewMessage("cmd.skprocess.reset_to_default", "skelmor", "null",
                                             {}, std::nullopt, std::nullopt, nullptr))
          .has_value());
  // The stack stores the status before it calls onExit, so this wait can end before the throw has
  // been logged. The round trip of StateOfProcessOne() lies between it and the log checks.
  ASSERT_TRUE(Eventually([&] { return stack->exitStatus != AdminApiStack::kNoExit; }, 20s));
  EXPECT_EQ(stack->exitStatus, 0);
  EXPECT_EQ(StateOfProcessOne(), "RUNNING");  // the reset created process 1 again from the defaults
  // The same exception is expected in two lines, one from the command handler and one from the
  // transport's message handler.
  EXPECT_TRUE(logs.Contains("error panic in onCommand: exit refused by the test"));
  EXPECT_TRUE(
      logs.Contains("error [brixlib] handleIncomingMessage crash exit refused by the test"));
}

// Falls under the stack's selector "pt:j1/mt:evt/rt:dev/#", so process 1 collects what is
// published here while it is subscribed.
constexpr std::string_view kBatteryTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:3_0";
// Five attempts of a batch take 4 x this; process 1 flushes every second.
constexpr auto kRetryPause = 250ms;

// A collection process whose influxd went away: the operator stops it over the bus and starts it
// again once influxd is back, and the service's shutdown stops it like a running one. Process 1
// writes to an influxd of the test's own, which the test stops and starts.
class AdminOutageTest : public AdminBusTest {
 protected:
  void SetUp() override {
    // influxd has to be up before the stack boots, because process 1 creates its database at that
    // point. The base SetUp is not called, as it would connect the stack to the shared influxd.
    influxd.Start();
    ASSERT_NO_FATAL_FAILURE(bringUp(influxd.Url(), {.retryPause = kRetryPause}));
    ASSERT_EQ(StateOfProcessOne(), "RUNNING");
  }

  // The reply value of "cmd.skprocess.ctrl" with that operation on process 1, as text.
  std::string Ctrl(const std::string& operation) {
    auto reply =
        Ask(StrMapCommand("cmd.skprocess.ctrl", {{"operation", operation}, {"proc_id", "1"}}));
    return reply ? brix::ValueText(reply->Value) : "";
  }
  // A battery level that process 1 stores as one point of "battery.evt.lvl.report".
  void PublishLevel(std::int64_t level) {
    auto reading = brix::NewMessage("evt.lvl.report", "battery", "int", level, std::nullopt,
                                    std::nullopt, nullptr);
    ASSERT_TRUE(stack->client->PublishToTopic(kBatteryTopic, *reading).has_value());
  }
  // influxd down, one reading, and the five failed attempts of its batch.
  void LoseTheDatabase() {
    // Stopped before the reading is published, so that its batch cannot be written. A flush within
    // 1 s and four pauses of 250 ms bring the lost state after about 2 s.
    influxd.Stop();
    PublishLevel(10);
    ASSERT_TRUE(Eventually([&] { return StateOfProcessOne() == "LOST_CONNECTION"; }, 20s, 100ms));
  }

  // As a member of the derived class it is destroyed before the base's `stack`. A test that needs
  // influxd during the shutdown must reset the stack itself.
  InfluxdbServer influxd;
};

TEST_F(AdminOutageTest, ALostConnectionProcessStopsOverTheBusAndStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(LoseTheDatabase());
  // A second batch is being retried when the stop comes.
  PublishLevel(20);
  // The first batch makes five attempts, so a sixth retry line must come from the second one. The
  // 20 ms polling leaves time to send the stop while that batch is still being retried.
  ASSERT_TRUE(Eventually([&] { return logs.Count("warning Retrying writing batch err: ") > 5; },
                         10s, 20ms));
  // From here on the counts cover only the stop and what follows it.
  logs.Clear();

  EXPECT_EQ(Ctrl("stop"), "map[error: op:stop status:ok]");
  EXPECT_EQ(StateOfProcessOne(), "STOPPED");
  // The lines of any stop, and nothing else of the process's.
  EXPECT_EQ(logs.Count("info <tsdb> Stopping process ID=1"), 1u);
  EXPECT_EQ(logs.Count("info <tsdb> Process ID=1 stopped"), 1u);
  EXPECT_EQ(logs.Count("error "), 0u);

  // Nothing is retried or written after the stop, nor collected: the readings stay unsubscribed.
  PublishLevel(30);
  std::this_thread::sleep_for(4 * kRetryPause + 1s);  // past one more flush and a batch's retries
  EXPECT_EQ(logs.Count("Retrying writing batch"), 0u);
  EXPECT_EQ(logs.Count("LOST_CONNECTION"), 0u);
  EXPECT_EQ(StateOfProcessOne(), "STOPPED");

  // The stack keeps the address it was given in SetUp, so the restarted influxd must answer on the
  // same one.
  influxd.Start();
  EXPECT_EQ(Ctrl("start"), "map[error: op:start status:ok]");
  EXPECT_EQ(StateOfProcessOne(), "RUNNING");
  PublishLevel(40);
  const std::string select = "SELECT \"value\" FROM \"" + stack->dbName() +
                             "\".\"gen_default\".\"battery.evt.lvl.report\"";
  std::string rows;
  ASSERT_TRUE(Eventually(
      [&] {
        rows = Query(select);
        return rows.find(",40]") != std::string::npos;
      },
      15s, 200ms))
      << rows;
  // Each of these was lost in its own way: 10 after its failed attempts, 20 with the stop during
  // its retries, and 30 because nothing was subscribed.
  for (const char* lost : {",10]", ",20]", ",30]"}) {
    EXPECT_EQ(rows.find(lost), std::string::npos) << lost << " was never to be written: " << rows;
  }
}

TEST_F(AdminOutageTest, ShutdownStopsALostConnectionProcess) {
  ASSERT_NO_FATAL_FAILURE(LoseTheDatabase());
  // This shared pointer keeps the process alive after the stack is gone, so its final state can
  // still be read.
  std::shared_ptr<pipeline::Process> process = stack->integration->GetProcessByID(1);
  ASSERT_NE(process, nullptr);
  logs.Clear();

  stack.reset();  // Deinit, then the Admin API's stop
  EXPECT_EQ(process->State(), pipeline::kStateStopped);
  EXPECT_EQ(logs.Count("info <tsdb> Process ID=1 stopped"), 1u);
  EXPECT_EQ(logs.Count("Deinit stop process"), 0u);
}

}  // namespace
}  // namespace skelmor::testing
