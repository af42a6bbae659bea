/*
 * Runs SyncClient against a real broker and checks how a request finds its answer, times out,
 * fails and cleans up. The fixture holds the broker, the requester's transport and the client;
 * Responder sits on a second transport, collects what arrives on the command topic and answers
 * only when told to. A request blocks its caller, so tests that need an answer run it through
 * std::async, wait until the responder has the request, then answer or publish and collect the
 * future. Tests end by checking that the transport holds no channel and no response-topic
 * subscription any more.
 */
#include "brixlib/sync_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "integration/brixlib/transport_test_support.hpp"
#include "support/mosquitto_broker.hpp"

namespace brix {

// Reaches the general form of a request, with response criteria of its own.
struct SyncClientTestPeer {
  // Service comes before type here. Both are string views, so swapped arguments would compile and
  // test the wrong criterion.
  static Result<BrixMessagePtr> Send(SyncClient& client, std::string_view cmdTopic,
                                     const BrixMessage& request, std::string_view responseTopic,
                                     std::string_view responseService,
                                     std::string_view responseType,
                                     std::chrono::milliseconds timeout, bool autoSubscribe) {
    return client.sendBrixWithTopicResponse(cmdTopic, request, responseTopic, responseService,
                                            responseType, timeout, autoSubscribe);
  }
};

namespace testing {
namespace {

using skelmor::testing::MosquittoBroker;

constexpr const char* kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:zentrix/ad:1";
// The fixture does not subscribe to this topic; a request with autoSubscribe does, which is why
// ExpectNothingLeft can expect it to be gone afterwards.
constexpr const char* kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:skelmor/ad:1";
constexpr const char* kOtherTopic = "pt:j1/mt:evt/rt:app/rn:zentrix/ad:1";

// The value doubles as a marker: Responder::Answer copies it into the reply, so a test can tell
// whose answer it got.
BrixMessagePtr Request(const std::string& value) {
  auto request = NewMessage("cmd.pd7.request", "zentrix", "string", Value{value}, std::nullopt,
                            std::nullopt, nullptr);
  request->ResponseToTopic = kResponseTopic;
  return request;
}

// The other end: collects the requests that arrive on the command topic; the test answers them.
class Responder {
 public:
  explicit Responder(const std::string& uri) {
    transport_ = StartTestTransport(uri, "responder", inbox_.Handler());
    if (transport_) {
      // Done in the constructor, so a Responder built ahead of a request is already listening when
      // that request is published.
      EXPECT_TRUE(transport_->Subscribe(kCmdTopic));
    }
  }

  bool WaitRequests(std::size_t count) { return inbox_.WaitCount(count); }
  std::size_t RequestCount() const { return inbox_.Items().size(); }
  // at() throws if the i-th request has not arrived yet, so call WaitRequests(i + 1) first.
  BrixMessagePtr RequestAt(std::size_t i) const { return inbox_.Items().at(i).msg; }
  // Answers the i-th request on its "resp_to" topic, correlated to it.
  void Answer(std::size_t i, const std::string& interface = "evt.pd7.response") {
    auto request = RequestAt(i);
    // Passing the request as the last argument ties the reply to it: its UID comes back as the
    // reply's CorrelationID. std::get throws unless the request carries a string, as those from
    // Request() do.
    auto reply =
        NewMessage(interface, "zentrix", "string", Value{std::get<std::string>(request->Value)},
                   std::nullopt, std::nullopt, request.get());
    EXPECT_TRUE(transport_->RespondToRequest(*request, *reply));
  }
  // Publishes an uncorrelated message.
  void Publish(const std::string& topic, const std::string& interface, const std::string& service) {
    // Without a request to refer to, the message can only count as an answer through its type,
    // service and topic.
    auto msg = NewMessage(interface, service, "string", Value{std::string("x")}, std::nullopt,
                          std::nullopt, nullptr);
    EXPECT_TRUE(transport_->PublishToTopic(topic, *msg));
  }

 private:
  // Declared before transport_ and so destroyed after it, because the transport's handler holds a
  // pointer to this inbox.
  Inbox inbox_;
  std::shared_ptr<MqttTransport> transport_;
};

class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.Start();
    transport_ = StartTestTransport(broker_.Uri(), "requester");
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use transport_ and
    // client_ without checking them.
    ASSERT_TRUE(transport_);
    client_ = NewSyncClient(transport_);
  }

  // Nothing of a finished request is left on the transport.
  void ExpectNothingLeft() {
    EXPECT_TRUE(transport_->ChannelIDsForTest().empty());
    // Looks at the response topic alone, since some tests subscribe the requester to kOtherTopic
    // and leave it so.
    EXPECT_EQ(transport_->SubscriptionsForTest().count(kResponseTopic), 0u);
  }

  // Declared first so that it is destroyed last and still captures what the client, transport and
  // broker log while they go down.
  LogCapture logs_;
  MosquittoBroker broker_;
  std::shared_ptr<MqttTransport> transport_;
  std::unique_ptr<SyncClient> client_;
};

TEST_F(SyncClientTest, TwoOpenRequestsEachGetTheirOwnAnswer) {
  Responder responder(broker_.Uri());
  auto first = Request("first");
  auto second = Request("second");
  auto ask = [&](const BrixMessagePtr& request) {
    // The request is captured by value, so the task owns a share of it while the call works on a
    // plain reference.
    return std::async(std::launch::async, [&, request] {
      return client_->SendReqRespBrix(kCmdTopic, kResponseTopic, *request, 10s, true);
    });
  };
  auto firstAnswer = ask(first);
  // Fixes the order of arrival: index 0 is the first request and index 1 the second, which the
  // Answer calls below rely on.
  ASSERT_TRUE(responder.WaitRequests(1));
  auto secondAnswer = ask(second);
  ASSERT_TRUE(responder.WaitRequests(2));

  // Answered in reverse order, far enough apart that the second request is over (and has left
  // the response topic) before the first one's answer is sent.
  responder.Answer(1, "evt.other");
  // The first request still needs the response topic here. If the second one's clean-up ended the
  // subscription for both, the next answer would not arrive and the first would time out after 10
  // s.
  auto secondResult = secondAnswer.get();
  responder.Answer(0);
  auto firstResult = firstAnswer.get();

  ASSERT_TRUE(firstResult) << firstResult.error().Text();
  ASSERT_TRUE(secondResult) << secondResult.error().Text();
  EXPECT_EQ((*firstResult)->CorrelationID, first->UID);
  EXPECT_EQ(std::get<std::string>((*firstResult)->Value), "first");
  // Correlated answers count whatever their type, service or topic.
  EXPECT_EQ((*secondResult)->CorrelationID, second->UID);
  EXPECT_EQ((*secondResult)->Interface, "evt.other");
  ExpectNothingLeft();
}

TEST_F(SyncClientTest, AnOpenRequestWaitsInTheCallersThreadAndTakesNoTrafficIntoItsQueue) {
  Responder responder(broker_.Uri());
  ASSERT_TRUE(transport_->Subscribe(kOtherTopic));
  std::promise<void> asking;
  // Counted after the responder has started, so its threads are in the base; the watcher is
  // started only after the comparison for the same reason.
  const int threadsBefore = ThreadCount();
  auto answer = std::async(std::launch::async, [&] {  // the caller's thread: one more
    asking.set_value();
    return client_->SendReqRespBrix(kCmdTopic, kResponseTopic, *Request("x"), 10s, true);
  });
  asking.get_future().wait();
  ASSERT_TRUE(responder.WaitRequests(1));
  EXPECT_EQ(ThreadCount(), threadsBefore + 1) << "a request starts no thread of its own";

  // More traffic than the request's queue holds, none of it an answer: the incoming task is
  // never held up by the open request's queue.
  constexpr std::size_t kTraffic = 3 * SyncClient::kResponseQueueCapacity;
  // A second subscriber to the same topic counts the traffic, so the answer is sent only after the
  // broker has passed all of it on to the watcher.
  Inbox seen;
  auto watcher = StartTestTransport(broker_.Uri(), "watcher", seen.Handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Subscribe(kOtherTopic));
  // Equal to the limit checked below: a single message held up for the full timeout would already
  // break it.
  transport_->SetReceiveChTimeout(5s);
  const auto published = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kTraffic; ++i)
    responder.Publish(kOtherTopic, "evt.pd7.notify", "zentrix");
  ASSERT_TRUE(seen.WaitCount(kTraffic));
  responder.Answer(0);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - published, 5s);
  EXPECT_EQ(logs_.Count("not read for"), 0);
  ExpectNothingLeft();
}

TEST_F(SyncClientTest, ResponseCriteriaMatchTypeServiceAndTopicTogether) {
  Responder responder(broker_.Uri());
  // Without this subscription the "other topic" message would not reach the requester at all, and
  // that case would pass without testing the topic criterion.
  ASSERT_TRUE(transport_->Subscribe(kOtherTopic));
  // Each mismatch case differs from the first in exactly one field, so its timeout can be put down
  // to that field.
  const struct {
    const char* name;
    std::string publishTopic;
    std::string interface;
    std::string service;
    std::string wantType;     // criteria
    std::string wantService;  // criteria
    bool answers;
  } kCases[] = {
      {"all three match", kResponseTopic, "evt.pd7.response", "zentrix", "evt.pd7.response",
       "zentrix", true},
      {"other type", kResponseTopic, "evt.pd7.notify", "zentrix", "evt.pd7.response", "zentrix",
       false},
      {"other service", kResponseTopic, "evt.pd7.response", "weatherstation", "evt.pd7.response",
       "zentrix", false},
      {"other topic", kOtherTopic, "evt.pd7.response", "zentrix", "evt.pd7.response", "zentrix",
       false},
      // Without criteria only the correlation rule is left, even for a message that has no type
      // and no service either.
      {"no criteria", kResponseTopic, "", "", "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The responder lives through all cases and its count keeps growing: in the third case before
    // is 2, so the wait is for 3.
    const std::size_t before = responder.RequestCount();
    // The future's destructor waits for the task, so an ASSERT that returns early cannot leave it
    // running with dangling references.
    auto answer = std::async(std::launch::async, [&] {
      return SyncClientTestPeer::Send(*client_, kCmdTopic, *Request("x"), kResponseTopic,
                                      c.wantService, c.wantType, 500ms, true);
    });
    ASSERT_TRUE(responder.WaitRequests(before + 1));
    responder.Publish(c.publishTopic, c.interface, c.service);
    auto got = answer.get();
    if (c.answers) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ((*got)->Interface, c.interface);
    } else {
      ASSERT_FALSE(got);
      // Comparing the text keeps a failed subscribe or publish from passing as a message that did
      // not match.
      EXPECT_EQ(got.error().Text(), "timeout");
    }
  }
  ExpectNothingLeft();
}

TEST_F(SyncClientTest, NoAnswerTimesOutAndLeavesNothingRegisteredOrSubscribed) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = client_->SendReqRespBrix(kCmdTopic, kResponseTopic, *Request("x"), 300ms, true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "timeout");
  // Only the lower bound is checked; how much later the call returns depends on the load of the
  // machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ExpectNothingLeft();
  EXPECT_EQ(logs_.Count("[brixlib] Error unsubscribing"), 0);
}

TEST_F(SyncClientTest, FailuresAreReturnedAndCleanedUp) {
  Responder responder(broker_.Uri());
  auto stopped = StartTestTransport(broker_.Uri(), "requester-stopped");
  ASSERT_TRUE(stopped);
  // Stopped after a successful start, so its calls fail with the MQTT library's error and not with
  // "not connected".
  stopped->Stop();
  SyncClient onStopped(stopped);
  SyncClient withoutTransport(nullptr);

  // autoSubscribe selects the step that fails: with it the subscription comes first and is
  // refused, without it the request gets as far as publishing.
  const struct {
    const char* name;
    SyncClient* client;
    std::string responseTopic;
    bool autoSubscribe;
    std::string wantErr;
  } kCases[] = {
      {"no transport", &withoutTransport, kResponseTopic, true, "not connected"},
      {"subscribe refused", &onStopped, kResponseTopic, true,
       "subscribe err: MQTT error [-3]: Disconnected"},
      {"publish refused", &onStopped, kResponseTopic, false,
       "publish err: MQTT error [-3]: Disconnected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = c.client->SendReqRespBrix(kCmdTopic, c.responseTopic, *Request(c.name), 5s,
                                            c.autoSubscribe);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Text(), c.wantErr);
  }
  // A broker that does not answer the subscription: the request must not be published.
  transport_->SetSubscribeTimeout(200ms);
  broker_.Pause();
  // The 200 ms subscribe timeout ends this long before the request's own 5 s, hence "subscribe
  // err: timeout" and not a plain "timeout".
  auto timedOut = client_->SendReqRespBrix(kCmdTopic, kResponseTopic, *Request("x"), 5s, true);
  broker_.Resume();
  // Back to the value from NewTestTransport, because the last request below has to subscribe
  // again.
  transport_->SetSubscribeTimeout(5s);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Text(), "subscribe err: timeout");
  ExpectNothingLeft();
  // ExpectNothingLeft covers only the fixture's transport, so the stopped one is checked
  // separately.
  EXPECT_TRUE(stopped->ChannelIDsForTest().empty());

  // Nothing was published by the failed requests: the next request is the first the responder
  // sees.
  auto answer = std::async(std::launch::async, [&] {
    return client_->SendReqRespBrix(kCmdTopic, kResponseTopic, *Request("last"), 10s, true);
  });
  ASSERT_TRUE(responder.WaitRequests(1));
  responder.Answer(0);
  ASSERT_TRUE(answer.get());
  EXPECT_EQ(responder.RequestCount(), 1u);
  EXPECT_EQ(std::get<std::string>(responder.RequestAt(0)->Value), "last");
}

}  // namespace
}  // namespace testing
}  // namespace brix
