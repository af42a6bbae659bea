/*
 * Sends requests through a CommandDispatcher with two stub handlers and checks which of them run,
 * what is logged and where replies go. The fixture holds the state the tests share: a log capture,
 * a sink that collects or refuses replies, a call counter and the text to answer with. A test sets
 * up that state, calls Dispatch and then reads the log and the sink. Further tests call getProcID,
 * errorMsg and LogValueText directly, without a dispatcher.
 */
#include "api/dispatch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "api/log_text.hpp"
#include "support/log_capture.hpp"
#include "unit/api/reply_capture.hpp"

namespace skelmor::api {
namespace {

using brix::BrixMessage;
using brix::BrixMessagePtr;

// The defaults show up again in the expectations: Source, service, command and value form the
// trace line "tester -> skelmor ... map[proc_id:1]", and UID comes back as the reply's
// CorrelationID. Changing one of them here breaks those texts.
BrixMessage Command(std::string interface, std::string service = "skelmor") {
  BrixMessage msg;
  msg.Interface = std::move(interface);
  msg.Service = std::move(service);
  msg.ValueType = "str_map";
  msg.Value = std::map<std::string, std::string>{{"proc_id", "1"}};
  msg.UID = "req-uid-1";
  msg.Source = "tester";
  return msg;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // The handler captures the fixture, so it reads replyText when a command is dispatched. A test
    // can therefore change the answer after registration.
    dispatcher.Register("cmd.tsdb.query", [this](const BrixMessage& request) -> BrixMessagePtr {
      ++calls;
      return NewReply("evt.tsdb.query_report", "string", brix::Value(replyText), request);
    });
    // A null reply stands for a command that is not answered: nothing reaches the sink and no
    // reply line is logged, which leaves the trace line alone in the log.
    dispatcher.Register("cmd.log.set_level", [this](const BrixMessage&) -> BrixMessagePtr {
      ++calls;
      return nullptr;
    });
  }

  skelmor::testing::LogCapture logs;
  // Must stay declared before the dispatcher, which is constructed from it; members are
  // initialised in order of declaration.
  testing::ReplyCapture sink;
  CommandDispatcher dispatcher{sink};
  int calls = 0;
  std::string replyText = "ok";
};

// A request for another service leaves no trace at all, not even a log line. A request for the
// right service is traced first and then either handled or reported as unknown; neither of the two
// is answered here.
TEST_F(DispatchTest, OnlyExactServiceAndCommandNamesRun) {
  const struct {
    const char* name;
    BrixMessage msg;
    int calls;
    std::vector<std::string> lines;
  } kCases[] = {
      {"other letter case of the service", Command("cmd.tsdb.query", "Skelmor"), 0, {}},
      {"empty service", Command("cmd.tsdb.query", ""), 0, {}},
      {"other letter case of the command",
       Command("cmd.tsdb.Query"),
       0,
       {"trace tester -> skelmor cmd.tsdb.Query map[proc_id:1]",
        "error Unknown cmd type=cmd.tsdb.Query"}},
      {"unanswered command",
       Command("cmd.log.set_level"),
       1,
       {"trace tester -> skelmor cmd.log.set_level map[proc_id:1]"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so lines and calls of the previous case must go before the
    // exact comparison below.
    logs.Clear();
    calls = 0;
    dispatcher.Dispatch(c.msg);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(logs.Lines(), c.lines);
    EXPECT_TRUE(sink.sent.empty());
  }
}

// Properties are written in key order, so b, a becomes "map[a:1 b:2]", and empty ones add nothing
// to the line. Password keys are found in any letter case and inside nested objects; an empty
// password stays "", which shows in the log that none was set.
TEST_F(DispatchTest, TraceLineShowsPropertiesAndMasksPasswords) {
  BrixMessage msg = Command("cmd.log.set_level");
  msg.Properties = brix::Props{{"b", "2"}, {"a", "1"}};
  dispatcher.Dispatch(msg);
  msg.Properties = brix::Props{};
  msg.ValueType = "object";
  // The map from Command has to be emptied so that the JSON text in ValueObj is the value that
  // gets logged.
  msg.Value = {};
  msg.ValueObj =
      R"({"ID":1,"MqttBrokerPassword":"s3cret","InfluxPassword":"","x":{"influxpassword":"t0ken"}})";
  dispatcher.Dispatch(msg);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "trace tester -> skelmor cmd.log.set_level map[proc_id:1] map[a:1 b:2]",
                R"(trace tester -> skelmor cmd.log.set_level {"ID":1,"InfluxPassword":"",)"
                R"("MqttBrokerPassword":"******","x":{"influxpassword":"******"}})"}));
}

// ResponseToTopic decides the route. With it the reply goes to that topic and is logged as "rsp"
// with the topic; without it the reply goes to the service's event topic and is logged as "evt". A
// request without a UID is still answered, with an empty CorrelationID.
TEST_F(DispatchTest, RepliesGoToTheResponseTopicOrTheEventTopic) {
  BrixMessage withTopic = Command("cmd.tsdb.query");
  withTopic.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  dispatcher.Dispatch(withTopic);
  BrixMessage withoutUid = Command("cmd.tsdb.query");
  withoutUid.UID.clear();
  dispatcher.Dispatch(withoutUid);

  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0].topic, "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
  EXPECT_EQ(sink.sent[0].reply.CorrelationID, "req-uid-1");
  EXPECT_EQ(sink.sent[1].topic, "pt:j1/mt:evt/rt:app/rn:skelmor/ad:1");
  EXPECT_EQ(sink.sent[1].reply.CorrelationID, "");
  for (const auto& sent : sink.sent) {
    EXPECT_EQ(sent.reply.Service, "skelmor");
    EXPECT_EQ(sent.reply.Interface, "evt.tsdb.query_report");
    EXPECT_FALSE(sent.reply.UID.empty());
  }
  EXPECT_TRUE(logs.Contains(
      "info pt:j1/mt:rsp/rt:app/rn:tester/ad:1 <- rsp skelmor evt.tsdb.query_report ok"));
  EXPECT_TRUE(logs.Contains("info <- evt skelmor evt.tsdb.query_report ok"));
}

// The limit is inclusive: 32 bytes are logged whole, 33 become the first 32 and "...". The cut
// concerns the log only, as the reply in the sink keeps its full value.
TEST_F(DispatchTest, LoggedReplyValueIsCutAt32Bytes) {
  const struct {
    std::string value;
    std::string logged;
  } kCases[] = {
      {std::string(40, 'a'), std::string(32, 'a') + "..."},
      {std::string(32, 'b'), std::string(32, 'b')},
      {std::string(33, 'c'), std::string(32, 'c') + "..."},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    logs.Clear();
    replyText = c.value;
    dispatcher.Dispatch(Command("cmd.tsdb.query"));
    EXPECT_EQ(logs.Lines().back(), "info <- evt skelmor evt.tsdb.query_report " + c.logged);
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was sent.
    // The sink is not cleared between cases; the last entry belongs to this one.
    ASSERT_FALSE(sink.sent.empty());
    EXPECT_EQ(std::get<std::string>(sink.sent.back().reply.Value), c.value);
  }
}

// The two routes report a failed delivery with different texts, so both are tried. Dispatch
// returns normally in either case.
TEST_F(DispatchTest, FailedDeliveryIsLoggedAndDropped) {
  sink.FailWith("not connected");
  BrixMessage withTopic = Command("cmd.tsdb.query");
  withTopic.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  dispatcher.Dispatch(withTopic);
  dispatcher.Dispatch(Command("cmd.tsdb.query"));
  EXPECT_TRUE(logs.Contains("error Failed to respond to request: not connected"));
  EXPECT_TRUE(logs.Contains("error Failed to publish message: not connected"));
  EXPECT_TRUE(sink.sent.empty());
}

TEST_F(DispatchTest, AFaultIsLoggedAndHandedOnAndTheNextCommandIsAnswered) {
  dispatcher.Register("cmd.tsdb.get_configs", [](const BrixMessage&) -> BrixMessagePtr {
    throw std::runtime_error("boom");
  });
  // The exception is logged and then leaves Dispatch, so a caller has to be ready for it. The
  // dispatcher stays usable, as the query below shows.
  EXPECT_THROW(dispatcher.Dispatch(Command("cmd.tsdb.get_configs")), std::runtime_error);
  EXPECT_TRUE(logs.Contains("error panic in onCommand: boom"));
  EXPECT_TRUE(sink.sent.empty());
  dispatcher.Dispatch(Command("cmd.tsdb.query"));
  EXPECT_EQ(sink.sent.size(), 1u);
}

// The whole text must be a number: one optional sign, then digits, with leading zeros allowed and
// blanks refused. What can't be read, is missing or doesn't fit 32 bits gives -1. So 2147483647 is
// returned as it is, while 2147483648, one more, gives -1.
TEST(GetProcIDTest, ReadsASigned32BitDecimal) {
  const struct {
    std::optional<std::string> text;  // absent: no "proc_id" member
    long want;
  } kCases[] = {
      {"7", 7},
      {"-3", -3},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {" 7", -1},
      {"7 ", -1},
      {"7.0", -1},
      {"", -1},
      {std::nullopt, -1},
      {"+", -1},
      {"-", -1},
      {"+-5", -1},
      {"0x10", -1},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"-2147483648", -2147483648L},
      {"-2147483649", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.value_or("<missing>"));
    std::map<std::string, std::string> members{{"operation", "stop"}};
    if (c.text) members["proc_id"] = *c.text;
    EXPECT_EQ(getProcID(members), c.want);
  }
}

// Without an error the text stands alone, with no colon after it. Wrapping puts the context before
// the inner error, so "refused" wrapped in "query" ends up as "Database error: query: refused".
TEST(ErrorMsgTest, TextAndErrorJoinedByAColon) {
  BrixMessage request = Command("cmd.tsdb.get_energy_peaks");
  auto withError = errorMsg("Invalid from", brix::Error("empty time string"), request);
  EXPECT_EQ(withError->Interface, "evt.error.report");
  EXPECT_EQ(withError->Service, "skelmor");
  EXPECT_EQ(withError->ValueType, "string");
  EXPECT_EQ(std::get<std::string>(withError->Value), "Invalid from: empty time string");
  EXPECT_EQ(withError->CorrelationID, "req-uid-1");
  auto alone = errorMsg("No measurements", std::nullopt, request);
  EXPECT_EQ(std::get<std::string>(alone->Value), "No measurements");
  auto wrapped =
      errorMsg("Database error", brix::Error::Wrap(brix::Error("refused"), "query"), request);
  EXPECT_EQ(std::get<std::string>(wrapped->Value), "Database error: query: refused");
}

// Masking goes by the member's key, so the value "password" under "Name" stays readable. Objects
// inside a list are searched too.
TEST(LogValueTextTest, MasksPasswordsInObjectsOnly) {
  BrixMessage msg;
  msg.Value = nlohmann::ordered_json::parse(
      R"([{"ID":1,"Config":{"MqttBrokerPassword":"a","InfluxPassword":"b","Name":"password"}}])");
  EXPECT_EQ(
      LogValueText(msg),
      R"([{"ID":1,"Config":{"MqttBrokerPassword":"******","InfluxPassword":"******","Name":"password"}}])");
  msg.Value = {};
  msg.ValueObj = R"({"Results":[]})";
  EXPECT_EQ(LogValueText(msg), R"({"Results":[]})");
  // The closing brace is missing, so the text can't be parsed and its password can't be singled
  // out. The log then gets a fixed note in place of the whole text.
  msg.ValueObj = R"({"Password":"x")";
  EXPECT_EQ(LogValueText(msg), "<unreadable object holding a password key>");
  msg.ValueObj.clear();
  msg.Value = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(LogValueText(msg), "[a b]");
  msg.Value = {};
  EXPECT_EQ(LogValueText(msg), "<nil>");
}

}  // namespace
}  // namespace skelmor::api
