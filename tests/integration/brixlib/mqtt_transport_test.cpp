/*
 * Runs the MQTT transport against a real Mosquitto broker and checks what it delivers, sends, logs
 * and reports as errors. In most tests the fixture starts a broker, a transport connects to it,
 * and a raw client on the same broker publishes input or watches output, so messages travel the
 * whole network path. Results come back through an inbox, registered queues, the transport's
 * statistics and the captured log. Publishing is asynchronous, so tests wait for a count or a log
 * line before they compare anything. Overflow tests hold the incoming task inside its handler to
 * fill the main queue on purpose, and connection tests use a refused port or a listener that stays
 * silent.
 */
#include "brixlib/mqtt_transport.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "brixlib/compressor.hpp"
#include "integration/brixlib/transport_test_support.hpp"
#include "support/mosquitto_broker.hpp"

namespace brix::testing {
namespace {

using skelmor::testing::ChildProcess;
using skelmor::testing::FreeLoopbackPort;
using skelmor::testing::MosquittoBroker;
using skelmor::testing::TempDir;
using skelmor::testing::WriteFile;

// Shared by publishers, subscriptions and the address passed to Publish; the prefix test relies on
// its "rn:" part being parsed as the resource name "zentrix".
constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:zentrix/ad:1";

// Builds a message whose value is the string "v"; tests tell messages apart by the interface name,
// so that is the argument to vary.
BrixMessagePtr EventMessage(const std::string& interface, const std::string& service = "svc") {
  return NewMessage(interface, service, "string", Value{std::string("v")}, std::nullopt,
                    std::nullopt, nullptr);
}

// GoogleTest builds a new fixture object for each test, so broker, log and counts start fresh. The
// log capture is declared before the broker and is therefore destroyed after it.
class MqttTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { broker_.Start(); }

  std::string uri() const { return broker_.Uri(); }

  LogCapture logs_{log::Level::Trace};
  // Debug logging lets a test see which client subscribed when.
  MosquittoBroker broker_{"log_type all"};
};

// Walks one transport through stop, start, refused second start, stop, repeated stop and restart,
// using the same publisher and inbox throughout.
TEST_F(MqttTransportTest, StopThenStartWorksAndStopTwiceReturnsAtOnce) {
  Inbox inbox;
  auto transport = NewTestTransport(uri(), "t-cycle");
  ASSERT_TRUE(transport);
  transport->SetMessageHandler(inbox.Handler());
  transport->Stop();  // never started: nothing to do

  ASSERT_TRUE(transport->Start(5s));
  EXPECT_TRUE(transport->IsConnected());
  // A second Start on a running transport must return an error and leave the connection working,
  // which the following subscribe and publish confirm.
  auto again = transport->Start(5s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "transport already started");
  ASSERT_TRUE(transport->Subscribe(kEventTopic));
  RawClient publisher(uri(), "t-cycle-pub");
  publisher.Publish(kEventTopic, EventJson("evt.first"));
  ASSERT_TRUE(inbox.WaitCount(1));

  transport->Stop();
  EXPECT_FALSE(transport->IsConnected());
  // The repeated Stop has no connection to close, so it must return in under 50 ms and not wait
  // for a disconnect.
  const auto before = std::chrono::steady_clock::now();
  transport->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
  // Both ways of publishing report the client's refusal while stopped.
  for (auto refused : {transport->PublishToTopic(kEventTopic, *EventMessage("evt.refused")),
                       transport->Publish(Address{"", "", "evt", "app", "zentrix", "1", "", ""},
                                          *EventMessage("evt.refused"))}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "MQTT error [-3]: Disconnected");
  }
  // Three calls to Stop have been made by now: before the start, on the live connection, and the
  // repeat. Each logs both lines, even when there is nothing to stop.
  EXPECT_EQ(logs_.Count("[brixlib] Stop connection"), 3);
  EXPECT_EQ(logs_.Count("[brixlib] Connection stopped"), 3);

  // Started again, the remembered subscription is restored.
  ASSERT_TRUE(transport->Start(5s));
  publisher.Publish(kEventTopic, EventJson("evt.second"));
  ASSERT_TRUE(inbox.WaitCount(2));
  EXPECT_EQ(inbox.Interfaces(), (std::vector<std::string>{"evt.first", "evt.second"}));
}

// The on-connect step runs on the incoming task and the stall watch on the shared timer: a
// transport adds no thread until it starts, then its incoming task alone.
TEST_F(MqttTransportTest, ATransportRunsOneThreadOfItsOwnAndOnlyWhileStarted) {
  // One transport is already running when the baseline is taken, so any threads that transports
  // share are part of withOne and the differences show what the second one adds.
  auto first = StartTestTransport(uri(), "t-threads-1");
  ASSERT_TRUE(first);
  const int withOne = ThreadCount();
  auto second = NewTestTransport(uri(), "t-threads-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(ThreadCount(), withOne) << "created, not started";
  ASSERT_TRUE(second->Start(5s));
  EXPECT_EQ(ThreadCount(), withOne + 1) << "started: its incoming task";
  second->Stop();
  // The count is polled because the stopped task's thread may take a moment to disappear from the
  // process.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == withOne; })) << "stopped";
}

// Proves the order of a reconnect: the link comes back, one request restores the subscriptions,
// and then IsConnected turns true. Pausing the broker in between makes the middle state long
// enough to observe.
TEST_F(MqttTransportTest, SubscriptionsAreRestoredInOneRequestBeforeConnectedAfterBrokerRestart) {
  Inbox inbox;
  auto transport = StartTestTransport(uri(), "t-restart", inbox.Handler());
  ASSERT_TRUE(transport);
  const std::vector<std::string> topics = {"pt:j1/mt:evt/rt:app/rn:a/ad:1",
                                           "pt:j1/mt:evt/rt:app/rn:b/ad:1",
                                           "pt:j1/mt:cmd/rt:app/rn:c/ad:1"};
  for (const auto& topic : topics) ASSERT_TRUE(transport->Subscribe(topic));

  // The broker freezes the moment the transport starts its on-connect step after the restart, so
  // the re-subscription cannot complete until the broker goes on.
  std::mutex brokerMu;  // the broker is driven from the test and from the logging thread
  bool armed = false;   // guarded by brokerMu
  std::atomic<bool> paused = false;
  // The callback runs on the thread that logs the line, so the transport cannot move on to its
  // subscribe request before the broker is paused. The armed flag limits this to the restart.
  logs_.OnLine([&](std::string_view line) {
    std::lock_guard lock(brokerMu);
    if (armed && line == "[brixlib] 't-restart' connected to the broker") {
      broker_.Pause();
      paused = true;
    }
  });
  broker_.Stop();
  ASSERT_TRUE(logs_.WaitFor("[brixlib] Client=t-restart lost connection with the broker err: "));
  EXPECT_FALSE(transport->IsConnected());
  {
    // Holding the mutex across Start makes a "connected" line logged meanwhile wait in the
    // callback, so Pause cannot run while Start is still working on the broker.
    std::lock_guard lock(brokerMu);
    armed = true;
    broker_.Start();
  }
  ASSERT_TRUE(Eventually([&] { return paused.load(); }, 20s));
  // The paused broker cannot acknowledge the re-subscription, so the transport must keep reporting
  // that it is not connected for the whole 300 ms.
  EXPECT_FALSE(Eventually([&] { return transport->IsConnected(); }, 300ms));
  {
    std::lock_guard lock(brokerMu);
    broker_.Resume();
  }
  ASSERT_TRUE(Eventually([&] { return transport->IsConnected(); }, 10s));
  // The callback captures locals by reference while the log capture belongs to the fixture and
  // outlives them, so it is removed before the test body ends.
  logs_.OnLine({});

  const std::string log = broker_.Log();
  // Cutting the broker log at its last "starting" leaves out the three SUBSCRIBE requests made
  // before the restart, which would otherwise be counted below.
  const std::string sinceRestart = log.substr(log.rfind("starting"));
  std::size_t requests = 0;
  for (auto at = sinceRestart.find("Received SUBSCRIBE from t-restart"); at != std::string::npos;
       at = sinceRestart.find("Received SUBSCRIBE from t-restart", at + 1)) {
    ++requests;
  }
  // Three topics but one request: the restored subscriptions must travel together. The loop after
  // this checks that none of the three was left out.
  EXPECT_EQ(requests, 1u) << sinceRestart;
  for (const auto& topic : topics) EXPECT_NE(sinceRestart.find(topic), std::string::npos) << topic;

  RawClient publisher(uri(), "t-restart-pub");
  publisher.Publish(topics[2], EventJson("evt.after_restart"));
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.Items()[0].topic, topics[2]);
}

// TCP_NODELAY of every open TCP connection of this process to `port` on loopback.
std::vector<int> NoDelayTowards(int port) {
  std::vector<int> values;
  // The entries are descriptor numbers, which is why stoi works on the names. Plain files, pipes
  // and the directory's own descriptor also appear and are dropped by the getpeername check.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    // Skips whatever is not a connected IPv4 socket to this port, including listening sockets and
    // non-sockets, for which getpeername fails.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    // If getsockopt fails the value stays -1, which matches neither 0 nor 1 and so fails the
    // comparison in the test.
    int value = -1;
    socklen_t size = sizeof(value);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size);
    values.push_back(value);
  }
  return values;
}

// Small writes (a PUBACK, then a reply) must not wait for each other's ACKs, while a transport
// that opted out keeps Nagle's algorithm. The two connect at the same moment, at start and again
// after the broker restarts, so each has to tell its own connection from the other's.
TEST_F(MqttTransportTest, NoDelayOnlyOnTheConnectionsOfTransportsThatWantIt) {
  // The later comparison expects exactly two connections, so none from this process may exist
  // towards the broker beforehand.
  ASSERT_TRUE(NoDelayTowards(broker_.Port()).empty());
  auto replying = NewTestTransport(uri(), "t-nodelay");
  auto streaming = NewTestTransport(uri(), "t-stream-intake");
  ASSERT_TRUE(replying && streaming);
  streaming->SetNoDelay(false);
  // Both starts use EXPECT, not ASSERT: a fatal failure would leave the test before join, and
  // destroying a joinable std::thread ends the process.
  std::thread other([&] { EXPECT_TRUE(streaming->Start(5s)); });
  EXPECT_TRUE(replying->Start(5s));
  other.join();
  // One connection with Nagle's algorithm left on (0) and one with TCP_NODELAY set (1). Two ones
  // would mean a transport also changed the other's socket.
  const std::vector<int> oneOfTwo{0, 1};
  auto sorted = [](std::vector<int> values) {
    std::sort(values.begin(), values.end());
    return values;
  };
  EXPECT_EQ(sorted(NoDelayTowards(broker_.Port())), oneOfTwo);

  broker_.Restart();
  // Waits for the loss to be noticed first; otherwise IsConnected could still be true from the old
  // connection and the check would look at the wrong sockets.
  ASSERT_TRUE(logs_.WaitFor("[brixlib] Client=t-nodelay lost connection with the broker err: "));
  ASSERT_TRUE(Eventually([&] { return replying->IsConnected() && streaming->IsConnected(); }, 20s));
  EXPECT_EQ(sorted(NoDelayTowards(broker_.Port())), oneOfTwo);
  EXPECT_TRUE(
      logs_.WaitFor("[brixlib] Client=t-nodelay TCP_NODELAY set on 1 broker connection(s)"));
}

// The prefix is added on the way out and removed on the way in, so code using the transport keeps
// working with plain topics while the raw peer sees the prefixed ones.
TEST_F(MqttTransportTest, GlobalPrefixOnSubscribePublishAndIncomingTopics) {
  Inbox inbox;
  auto transport = StartTestTransport(uri(), "t-prefix");
  ASSERT_TRUE(transport);
  // The surrounding blanks must be trimmed and a slash added: " site1 " turns kEventTopic into
  // "site1/pt:j1/...".
  transport->SetGlobalTopicPrefix(" site1 ");
  auto queue = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("q", queue);

  // A blank topic is accepted without an error but must not be stored, or the prefix alone would
  // become a subscription.
  ASSERT_TRUE(transport->Subscribe("  "));
  EXPECT_TRUE(transport->SubscriptionsForTest().empty());
  ASSERT_TRUE(transport->Subscribe(kEventTopic));
  EXPECT_EQ(transport->SubscriptionsForTest(),
            (std::map<std::string, int>{{std::string("site1/") + kEventTopic, 1}}));

  RawClient peer(uri(), "t-prefix-peer");
  peer.Subscribe("site1/pt:j1/mt:cmd/#");
  peer.Publish(std::string("site1/") + kEventTopic, EventJson("evt.prefixed"));
  auto delivered = queue->PopFor(10s);
  ASSERT_TRUE(delivered);
  // The topic handed to the queue has lost "site1/", which also lets the address be parsed from
  // its first "key:value" part.
  EXPECT_EQ((*delivered)->Topic, kEventTopic);
  EXPECT_EQ((*delivered)->Addr.ResourceName, "zentrix");
  EXPECT_EQ((*delivered)->Payload->Interface, "evt.prefixed");

  ASSERT_TRUE(
      transport->PublishToTopic("pt:j1/mt:cmd/rt:app/rn:zentrix/ad:1", *EventMessage("cmd.out")));
  ASSERT_TRUE(peer.WaitReceived(1));
  EXPECT_EQ(peer.Received()[0].first, "site1/pt:j1/mt:cmd/rt:app/rn:zentrix/ad:1");

  // Takes the plain topic, as Subscribe did, and must find the entry stored under the prefixed
  // one.
  ASSERT_TRUE(transport->Unsubscribe(kEventTopic));
  EXPECT_TRUE(transport->SubscriptionsForTest().empty());
}

// Sends two good messages and five that must be dropped, then a good sentinel, and compares the
// handler's view, the log and the statistics with that mix.
TEST_F(MqttTransportTest, IncomingPayloadsAreDecodedOrDroppedWithTheirLine) {
  Inbox inbox;
  auto transport = StartTestTransport(uri(), "t-decode", inbox.Handler());
  ASSERT_TRUE(transport);
  // The wildcard is needed because several cases use topics that are not valid addresses, and
  // these must still reach the transport to be rejected there.
  ASSERT_TRUE(transport->Subscribe("#"));

  MsgCompressor compressor;
  const std::string zipped = compressor.CompressBinMsg(EventJson("evt.zipped")).value();
  // Valid JSON without a value type, 175 bytes long: 23 before the padding, 150 of padding and 2
  // after. The preview must therefore stop at 100 bytes, which is 77 bytes into the padding.
  const std::string longBadJson = R"({"type":"evt.x","pad":")" + std::string(150, 'x') + R"("})";
  // A case with a wantLine must be dropped with that line logged once; a case without one must
  // reach the handler.
  const struct {
    const char* name;
    std::string topic;
    std::string payload;
    std::string wantLine;  // empty: the handler gets the message
  } kCases[] = {
      {"j1", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", EventJson("evt.plain"), ""},
      {"j1c1", "pt:j1c1/mt:evt/rt:app/rn:x/ad:1", zipped, ""},
      {"no payload type", "mt:evt/rt:app/rn:x/ad:1", EventJson("evt.lost"),
       "[brixlib] Unknown payload type= topic=mt:evt/rt:app/rn:x/ad:1"},
      {"unknown payload type", "pt:j2/mt:evt/rt:app/rn:x/ad:1", EventJson("evt.lost"),
       "[brixlib] Unknown payload type=j2 topic=pt:j2/mt:evt/rt:app/rn:x/ad:1"},
      {"bad topic", "pt:j1/ad:1:2", EventJson("evt.lost"),
       "[brixlib] Processing topic=pt:j1/ad:1:2 err:invalid address format key=[ad 1 2]"},
      {"no value type", "pt:j1/mt:evt/rt:app/rn:y/ad:1", longBadJson,
       "[brixlib] Processing payload from topic=pt:j1/mt:evt/rt:app/rn:y/ad:1 err: Unknown value "
       "type"},
      {"not gzip", "pt:j1c1/mt:evt/rt:app/rn:z/ad:1", "plain",
       "[brixlib] Processing payload from topic=pt:j1c1/mt:evt/rt:app/rn:z/ad:1 err: gzip: "
       "invalid header"},
  };
  RawClient publisher(uri(), "t-decode-pub");
  for (const auto& c : kCases) publisher.Publish(c.topic, c.payload);
  publisher.Publish(kEventTopic, EventJson("evt.sentinel"));  // messages are handled in order
  // Three messages are handled: the two good cases and the sentinel. Since the sentinel was
  // published last, the dropped ones have been dealt with by then and their log lines can be
  // counted.
  ASSERT_TRUE(inbox.WaitCount(3));

  EXPECT_EQ(inbox.Interfaces(),
            (std::vector<std::string>{"evt.plain", "evt.zipped", "evt.sentinel"}));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.wantLine.empty()) {
      EXPECT_EQ(logs_.Count(c.wantLine), 1);
    }
  }
  // The preview shows the length and at most the first 100 bytes.
  EXPECT_EQ(logs_.CountLine(fmt::format("[brixlib] Payload preview len={}: {}", longBadJson.size(),
                                        longBadJson.substr(0, 100))),
            1);
  EXPECT_EQ(logs_.CountLine("[brixlib] Payload preview len=5: plain"), 1);
  const TransportStats stats = transport->Stats();
  // Seven cases and the sentinel make 8 received; 5 failed to decode and the other 3 were handled.
  // A message that cannot be decoded is not counted as dropped, which stands for queue overflow.
  EXPECT_EQ(stats.received, std::size(kCases) + 1);
  EXPECT_EQ(stats.decodeFailures, 5u);
  EXPECT_EQ(stats.dropped, 0u);

  // The first case has two "ad" parts: the one after "sv" becomes the service address "2_0". The
  // handler also gets the undecoded payload, here identical to the bytes published.
  const Inbox::Item plain = inbox.Items()[0];
  EXPECT_EQ(plain.topic, kCases[0].topic);
  EXPECT_EQ(plain.addr.ServiceName, "meter_elec");
  EXPECT_EQ(plain.addr.ServiceAddress, "2_0");
  EXPECT_EQ(plain.payload, kCases[0].payload);
}

// An exception from the handler must end the processing of that one message and not the incoming
// task. The queue shows both effects, because it is served after the handler.
TEST_F(MqttTransportTest, HandlerCrashIsLoggedAndTheNextMessageHandled) {
  std::atomic<int> calls = 0;
  auto transport = StartTestTransport(
      uri(), "t-crash",
      [&](std::string_view, const Address&, const BrixMessagePtr&, std::string_view) {
        // Throws on the first call only, so the second message shows whether the task survived.
        if (++calls == 1) throw std::runtime_error("handler broke");
      });
  ASSERT_TRUE(transport);
  auto queue = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("q", queue);
  ASSERT_TRUE(transport->Subscribe(kEventTopic));

  RawClient publisher(uri(), "t-crash-pub");
  publisher.Publish(kEventTopic, EventJson("evt.first"));
  publisher.Publish(kEventTopic, EventJson("evt.second"));
  auto delivered = queue->PopFor(10s);
  ASSERT_TRUE(delivered);
  // The crashed message never reached the queue; the next one did.
  EXPECT_EQ((*delivered)->Payload->Interface, "evt.second");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(logs_.Count("[brixlib] handleIncomingMessage crash handler broke"), 1);
}

// After a batch the task waits out the window before taking the next one, so messages arriving
// meanwhile are handled together, late but complete and in order.
TEST_F(MqttTransportTest, GatherWindowDelaysTheNextBatchAndKeepsEveryMessageInOrder) {
  constexpr auto kWindow = 300ms;
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  // Written by the handler on the incoming task and read by the test's thread, hence the mutex.
  // The time stamps record when each message was handled, not when it was published.
  std::vector<std::pair<std::string, Clock::time_point>> handled;  // guarded by mu
  auto count = [&] {
    std::lock_guard lock(mu);
    return handled.size();
  };
  auto transport = StartTestTransport(
      uri(), "t-gather",
      [&](std::string_view, const Address&, const BrixMessagePtr& msg, std::string_view) {
        std::lock_guard lock(mu);
        handled.emplace_back(msg->Interface, Clock::now());
      });
  ASSERT_TRUE(transport);
  transport->SetGatherWindow(kWindow);
  ASSERT_TRUE(transport->Subscribe(kEventTopic));

  RawClient publisher(uri(), "t-gather-pub");
  publisher.Publish(kEventTopic, EventJson("evt.0"));
  // The first message must be handled alone before the others go out; if they all arrived together
  // there might be one batch and no window to measure.
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  for (int i = 1; i <= 5; ++i) publisher.Publish(kEventTopic, EventJson(fmt::format("evt.{}", i)));
  ASSERT_TRUE(Eventually([&] { return count() == 6; }));

  std::lock_guard lock(mu);
  // Covers "evt.0" to "evt.5", so a lost, repeated or reordered message shows up as a wrong name
  // at its position.
  for (std::size_t i = 0; i < handled.size(); ++i) {
    EXPECT_EQ(handled[i].first, fmt::format("evt.{}", i));
  }
  // The task waited out its window after the first message before it took the others.
  EXPECT_GE(handled[1].second - handled[0].second, kWindow);
  EXPECT_EQ(transport->Stats().received, 6u);
}

// After a burst (a batch of half the queue or more) the next message is not held for the window.
TEST_F(MqttTransportTest, GatherWindowIsSkippedAfterABurst) {
  // Long enough that waiting out the window and skipping it are easy to tell apart: the last
  // message gets 1.5 s, half of the window.
  constexpr auto kWindow = 3s;
  std::atomic<int> handled = 0;
  auto transport = StartTestTransport(uri(), "t-burst",
                                      [&](std::string_view, const Address&, const BrixMessagePtr&,
                                          std::string_view) { ++handled; });
  ASSERT_TRUE(transport);
  transport->SetGatherWindow(kWindow);
  // Half of 8 is 4, so the batch of 5 published below counts as a burst, while the single first
  // message does not.
  transport->SetMainQueueCapacity(8);
  ASSERT_TRUE(transport->Subscribe(kEventTopic));

  RawClient publisher(uri(), "t-burst-pub");
  publisher.Publish(kEventTopic, EventJson("evt.0"));
  ASSERT_TRUE(Eventually([&] { return handled == 1; }));
  // Taken as one batch of 5 when the window after the first message ends.
  for (int i = 1; i <= 5; ++i) publisher.Publish(kEventTopic, EventJson(fmt::format("evt.{}", i)));
  ASSERT_TRUE(Eventually([&] { return handled == 6; }, 10s));
  // Goes out right after the burst has been handled. If the window still applied, this message
  // would take about 3 s and miss the 1.5 s allowed.
  publisher.Publish(kEventTopic, EventJson("evt.6"));
  EXPECT_TRUE(Eventually([&] { return handled == 7; }, kWindow / 2));
}

// Registers queues with filters on topic, service and interface, with filter functions and with no
// filter, then sends two messages that differ in all three properties and drains every queue.
TEST_F(MqttTransportTest, ReceiveQueuesGetWhatTheirFiltersAccept) {
  auto transport = StartTestTransport(uri(), "t-filters");
  ASSERT_TRUE(transport);
  ASSERT_TRUE(transport->Subscribe("pt:j1/#"));
  std::map<std::string, std::shared_ptr<MessageCh>> queues;
  // Keeps the queue in the map under its id and returns it for registration, so the test can still
  // read queues that were replaced or unregistered.
  auto add = [&](const std::string& id) { return queues[id] = std::make_shared<MessageCh>(10); };
  transport->RegisterChannel("route", add("route"), BrixFilter{"pt:j1/mt:evt/#", "*", "*"});
  transport->RegisterChannel("service", add("service"), BrixFilter{"#", "svc_b", "*"});
  transport->RegisterChannel("interface", add("interface"), BrixFilter{"#", "*", "evt.a"});
  transport->RegisterChannel("func", add("func"),
                             FilterFunc([](std::string_view, const Address&, const BrixMessage& m) {
                               return m.Interface == "evt.b";
                             }));
  // A filter that throws must count as "not interested" for this queue and must not keep later
  // queues from being served.
  transport->RegisterChannel(
      "crash", add("crash"),
      FilterFunc([](std::string_view, const Address&, const BrixMessage&) -> bool {
        throw std::runtime_error("filter broke");
      }));
  transport->RegisterChannel("replaced", add("replaced"), BrixFilter{"nothing/#", "*", "*"});
  // Registering an id again replaces its entry, filter included. With the old filter still in
  // force this queue would stay empty, but it is expected to hold both messages.
  transport->RegisterChannel("replaced", queues["replaced"]);  // now without a filter
  transport->RegisterChannel("gone", add("gone"));
  transport->UnregisterChannel("gone");
  // Queues are served in id order: "zz-all" is the last, so once it has both messages every
  // queue has seen both.
  transport->RegisterChannel("zz-all", add("zz-all"));

  RawClient publisher(uri(), "t-filters-pub");
  publisher.Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", EventJson("evt.a", "svc_a"));
  publisher.Publish("pt:j1/mt:cmd/rt:app/rn:x/ad:1", EventJson("evt.b", "svc_b"));
  // Waits on the queue served last; checking any earlier one could let the drain below run while a
  // message is still being handed out.
  ASSERT_TRUE(Eventually([&] { return queues["zz-all"]->Size() == 2; }));

  const struct {
    const char* id;
    std::vector<std::string> want;
  } kCases[] = {
      {"route", {"evt.a"}},
      {"service", {"evt.b"}},
      {"interface", {"evt.a"}},
      {"func", {"evt.b"}},
      {"crash", {}},
      {"replaced", {"evt.a", "evt.b"}},
      {"gone", {}},
      {"zz-all", {"evt.a", "evt.b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    // Delivery has finished, so the zero timeout just drains what is there and the loop ends at
    // the first empty pop.
    std::vector<std::string> got;
    while (auto m = queues[c.id]->PopFor(0ms)) got.push_back((*m)->Payload->Interface);
    EXPECT_EQ(got, c.want);
  }
  // The throwing filter is asked once for each of the two messages, and both crashes are logged.
  EXPECT_EQ(logs_.Count("[brixlib] isChannelInterested crash filter broke"), 2);
}

// One queue that nobody reads slows delivery down but must not stop it: the other queue still gets
// all three messages.
TEST_F(MqttTransportTest, FullReceiveQueueDelaysEachMessageByTheTimeoutAndLogs) {
  auto transport = StartTestTransport(uri(), "t-fullq");
  ASSERT_TRUE(transport);
  // Two messages find the queue full and wait 150 ms each, which gives the 300 ms lower bound
  // checked below.
  transport->SetReceiveChTimeout(150ms);
  // Room for one message and no reader: the first message fits, and the second and third run into
  // the timeout.
  auto stuck = std::make_shared<MessageCh>(1);
  auto reader = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("stuck", stuck);
  // Queues are served in id order, so "zz-reader" comes after "stuck" and gets a message once the
  // wait for the full queue is over. That makes the delay visible to the test.
  transport->RegisterChannel("zz-reader", reader);
  ASSERT_TRUE(transport->Subscribe(kEventTopic));

  RawClient publisher(uri(), "t-fullq-pub");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) publisher.Publish(kEventTopic, EventJson("evt.n"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->PopFor(10s)) << i;
  // The second and the third message each waited for the full queue.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(logs_.Count("[brixlib] Channel stuck not read for 0 sec"), 2);
  // The first message is still in place; those that timed out were neither added nor swapped in
  // for it.
  EXPECT_EQ(stuck->Size(), 1u);
}

// The incoming task is held in the handler while the test fills the main queue.
struct Gate {
  std::counting_semaphore<> permits{0};
  std::atomic<int> entered = 0;
};

// A transport whose handler waits at the gate, and what its error handler was told.
struct GatedTransport {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<int> errorCalls = 0;
  std::mutex errMu;
  std::string errText;                            // guarded by errMu
  std::chrono::steady_clock::time_point errTime;  // guarded by errMu
  std::shared_ptr<MqttTransport> transport;
  std::unique_ptr<RawClient> publisher;

  // Tests name just the settings they care about; the two periods default to the transport's own
  // constants, while the capacity is given by each test.
  struct Tuning {
    std::size_t capacity;
    std::chrono::milliseconds stall = MqttTransport::kStallPeriod;
    std::chrono::milliseconds summary = MqttTransport::kOverflowSummaryPeriod;
  };

  GatedTransport(const std::string& uri, const std::string& clientID, Tuning tuning) {
    // The counter is raised last, under the lock, so a test that sees errorCalls above zero and
    // then takes errMu finds the text and time filled in.
    transport = NewTestTransport(uri, clientID, [this](const Error& e) {
      std::lock_guard lock(errMu);
      errText = e.Text();
      errTime = std::chrono::steady_clock::now();
      ++errorCalls;
    });
    // A failed creation leaves the pointer empty; StartHeld then returns false and the test stops
    // there.
    if (!transport) return;
    transport->SetMainQueueCapacity(tuning.capacity);
    transport->SetStallPeriod(tuning.stall);
    transport->SetOverflowSummaryPeriod(tuning.summary);
    // The handler keeps its own share of the gate instead of pointing to this object, so the gate
    // stays alive as long as the handler does.
    transport->SetMessageHandler(
        [g = gate](std::string_view, const Address&, const BrixMessagePtr&, std::string_view) {
          ++g->entered;
          g->permits.acquire();
        });
  }
  // Lets a stop that waits for the incoming task finish.
  ~GatedTransport() { gate->permits.release(100000); }

  // Starts the transport on kEventTopic and holds its task in the handler of a first message.
  bool StartHeld(const std::string& uri) {
    // On success one message sits in the handler and the main queue is empty, so its full capacity
    // is free and the tests can predict which publish is the first to be dropped.
    if (!transport || !transport->Start(5s) || !transport->Subscribe(kEventTopic)) return false;
    publisher = std::make_unique<RawClient>(uri, transport->ClientID() + "-pub");
    Publish(1);
    return Eventually([&] { return gate->entered == 1; });
  }
  // Needs the publisher that StartHeld creates, so it must not be called before. It returns
  // without waiting for the messages to arrive.
  void Publish(int n) {
    for (int i = 0; i < n; ++i) publisher->Publish(kEventTopic, EventJson("evt.n"));
  }
};

// The text of a single-drop line. Summary lines begin with the same words, so tests that want
// single drops alone count whole lines with CountLine.
constexpr const char* kOverflow = "[brixlib] Main msg queue overflow";

// Builds two spells of drops with a successful put between them, then leaves the queue full and
// idle until the stall watch stops the transport.
TEST_F(MqttTransportTest, OverflowCountResetsOnAPutAndOnlyAStalledQueueStopsTheTransportOnce) {
  constexpr auto kStall = 1s;
  GatedTransport gated(uri(), "t-overflow", {.capacity = 5, .stall = kStall});
  ASSERT_TRUE(gated.StartHeld(uri()));

  gated.Publish(5 + 5);  // a full queue, then five drops
  // With one message held and a queue of 5, ten more publishes fill the queue and drop five, all
  // within the twenty that are logged one by one.
  ASSERT_TRUE(logs_.WaitFor(kOverflow, 5));
  // One permit lets the first message finish; the task then takes the waiting five as a batch and
  // is held on the first of those, so entered is 2 and the queue is empty.
  gated.gate->permits.release(1);
  ASSERT_TRUE(Eventually([&] { return gated.gate->entered == 2; }));
  // The task took the five waiting messages at once; refill the queue, then drop again.
  gated.Publish(5);
  // Taken after the refill was published and before the twenty drops, to serve as the start from
  // which the stall period is measured.
  const auto spellStart = std::chrono::steady_clock::now();
  gated.Publish(20);  // twenty drops in a row, all logged
  // 5 lines from the first spell and 20 from this one. Had the put not reset the run of drops,
  // logging one by one would have ended at 20.
  ASSERT_TRUE(logs_.WaitFor(kOverflow, 25));
  gated.Publish(
      5);  // more drops in a row: counted, not logged one by one, and no stop by themselves
  // 30 messages were dropped (5 + 20 + 5), but the last five are past the twentieth in their run
  // and so add no line of their own.
  EXPECT_EQ(logs_.CountLine(kOverflow), 25);
  EXPECT_EQ(gated.transport->Stats().dropped, 30u);

  // No message comes after these: the stall is still found once the stall period has passed.
  const int threadsBefore = ThreadCount();
  // Nothing is published while waiting here, so the stall has to be found by a timer and not by
  // another failed put.
  ASSERT_TRUE(Eventually([&] { return gated.errorCalls > 0; }));
  // The queue stays stuck for another 300 ms, yet the error must not be reported a second time.
  EXPECT_FALSE(Eventually([&] { return gated.errorCalls > 1; }, 300ms));
  {
    std::lock_guard lock(gated.errMu);
    EXPECT_EQ(gated.errText, "main msg queue stuck");
    EXPECT_GE(gated.errTime - spellStart, kStall);
  }
  EXPECT_FALSE(gated.transport->IsConnected());
  // The stop waits for the held incoming task without a thread of its own.
  EXPECT_EQ(ThreadCount(), threadsBefore);

  gated.gate->permits.release(100000);  // lets the stopped incoming task end
  // This line cannot come earlier, since the stop waits for the incoming task and that was held at
  // the gate until the permits were released.
  ASSERT_TRUE(logs_.WaitFor("[brixlib] Connection stopped"));
  auto refused = gated.transport->PublishToTopic(kEventTopic, *EventMessage("evt.late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "MQTT error [-3]: Disconnected");
}

// Contrast to the stall test: a long run of drops that ends within the stall period costs messages
// but must not stop the transport or call the error handler.
TEST_F(MqttTransportTest, BurstWhileTheTaskIsPausedIsDroppedAndCountedAndTheTransportGoesOn) {
  constexpr auto kPause = 2s;  // far beyond a scheduling hiccup, well within the stall period
  GatedTransport gated(uri(), "t-burst", {.capacity = 10});
  ASSERT_TRUE(gated.StartHeld(uri()));

  const auto paused = std::chrono::steady_clock::now();
  // Starts at 1 for the message StartHeld sent, which is still in the handler.
  int published = 1;
  // Drops keep coming through the whole pause.
  while (std::chrono::steady_clock::now() - paused < kPause) {
    gated.Publish(1);
    ++published;
  }
  // One held, ten queued and more than twenty dropped: below that the limit on single-drop lines
  // would not be reached and the count of 20 would prove nothing.
  ASSERT_GT(published, 1 + 10 + 20) << "the burst must drop more than twenty in a row";
  // Publishing runs ahead of the transport, so the counters are compared after it has received
  // everything that was sent.
  ASSERT_TRUE(
      Eventually([&] { return gated.transport->Stats().received == std::uint64_t(published); }));
  auto stats = gated.transport->Stats();
  // Whatever was neither held nor queued was dropped: 100 published messages, for example, would
  // give 89 drops.
  EXPECT_EQ(stats.dropped, std::uint64_t(published - 1 - 10));
  EXPECT_EQ(stats.queueDepth, 10u);
  EXPECT_EQ(logs_.CountLine(kOverflow), 20);
  EXPECT_EQ(gated.errorCalls, 0);
  EXPECT_TRUE(gated.transport->IsConnected());

  gated.gate->permits.release(100000);
  // The held message and the ten queued ones are handled once the gate opens. The dropped ones are
  // gone for good, so entered stops at 11.
  ASSERT_TRUE(Eventually([&] { return gated.gate->entered == 1 + 10; }));
  gated.Publish(1);
  ASSERT_TRUE(Eventually([&] { return gated.gate->entered == 1 + 10 + 1; }));
  EXPECT_EQ(gated.transport->Stats().queueDepth, 0u);
  EXPECT_EQ(gated.errorCalls, 0);
  EXPECT_TRUE(gated.transport->IsConnected());
}

// Past the twentieth drop in a row, single lines give way to a summary that comes no more often
// than once per period.
TEST_F(MqttTransportTest, DropsAfterTheTwentiethAreSummedUpAtMostOncePerPeriod) {
  constexpr auto kPeriod = 300ms;
  GatedTransport gated(uri(), "t-summary", {.capacity = 2, .summary = kPeriod});
  ASSERT_TRUE(gated.StartHeld(uri()));
  // Two messages fill the queue and twenty are dropped, which uses up the lines for single drops
  // exactly.
  gated.Publish(2 + 20);
  ASSERT_TRUE(logs_.WaitFor(kOverflow, 20));
  const auto twentieth = std::chrono::steady_clock::now();

  constexpr const char* kSummary = "messages dropped in the last";
  // Publishing is asynchronous: keep the drops coming, paced, until the period has brought a line.
  int later = 0;
  const auto giveUp = twentieth + 10s;
  // Summaries are provoked by further drops, so the loop keeps publishing. The 10 s limit keeps a
  // missing summary from hanging the test.
  while (logs_.Count(kSummary) == 0 && std::chrono::steady_clock::now() < giveUp) {
    gated.Publish(1);
    ++later;
    std::this_thread::sleep_for(10ms);
  }
  const auto firstSummary = std::chrono::steady_clock::now();
  ASSERT_EQ(logs_.Count(kSummary), 1);
  EXPECT_GE(firstSummary - twentieth, kPeriod);
  std::string summary;
  for (const auto& line : logs_.Lines()) {
    if (line.find(kSummary) != std::string::npos) summary = line;
  }
  // Every drop after the twentieth, up to the one that brought the line, and the running total.
  unsigned long summed = 0;
  unsigned long total = 0;
  double seconds = 0;
  // All three numbers must be read, so a change in the wording of the line fails here and prints
  // the line.
  ASSERT_EQ(std::sscanf(summary.c_str(),
                        "[brixlib] Main msg queue overflow: %lu messages dropped in the last %lf "
                        "s, %lu in all",
                        &summed, &seconds, &total),
            3)
      << summary;
  EXPECT_GE(summed, 1u);
  // Some of the later messages may not have arrived when the line was written, so their number is
  // an upper limit and not an exact match.
  EXPECT_LE(summed, static_cast<unsigned long>(later));
  // The running total also covers the twenty drops logged singly: a summary of 30 drops must say
  // 50 in all.
  EXPECT_EQ(total, 20 + summed);
  EXPECT_GE(seconds, 0.3);
  EXPECT_EQ(logs_.CountLine(kOverflow), 20);

  gated.Publish(3);
  // The held and the two queued messages are not drops; everything after them is, which gives 20,
  // then those from the loop, then the last 3.
  const auto want = std::uint64_t(20 + later + 3);
  EXPECT_TRUE(Eventually([&] { return gated.transport->Stats().dropped == want; }, 5s));
  const auto elapsed = std::chrono::steady_clock::now() - firstSummary;
  // Each full period since the first summary allows one more: 700 ms at 300 ms per period would
  // permit two more, three in total.
  EXPECT_LE(logs_.Count(kSummary), 1 + static_cast<int>(elapsed / kPeriod));
  EXPECT_EQ(gated.errorCalls, 0);
}

// The payload type in the address or topic decides between plain JSON and gzip; a raw client on
// "#" checks what really goes over the wire.
TEST_F(MqttTransportTest, PublishEncodesByPayloadType) {
  auto transport = StartTestTransport(uri(), "t-publish");
  ASSERT_TRUE(transport);
  RawClient watcher(uri(), "t-publish-watch");
  watcher.Subscribe("#");
  auto msg = EventMessage("evt.out");
  auto withReply = EventMessage("cmd.req");
  // A reply takes both its topic and its encoding from the request, so this "j1c1" topic makes the
  // response go out compressed.
  withReply->ResponseToTopic = "pt:j1c1/mt:rsp/rt:app/rn:me/ad:1";

  // A case with a wantErr must fail before anything is sent; the others name the topic and
  // encoding the watcher has to see.
  const struct {
    const char* name;
    std::function<Result<void>()> publish;
    std::string wantErr;
    std::string wantTopic;
    bool gzipped;
  } kCases[] = {
      {"address without payload type",
       [&] {
         // The payload type is left empty here and must come out as "j1" in the topic, with an
         // uncompressed payload.
         return transport->Publish(Address{"", "", "evt", "app", "x", "1", "", ""}, *msg);
       },
       "", "pt:j1/mt:evt/rt:app/rn:x/ad:1", false},
      {"address j1c1",
       [&] {
         return transport->Publish(Address{"", "j1c1", "evt", "app", "x", "1", "", ""}, *msg);
       },
       "", "pt:j1c1/mt:evt/rt:app/rn:x/ad:1", true},
      {"address j2",
       [&] {
         return transport->Publish(Address{"", "j2", "evt", "app", "x", "1", "", ""}, *msg);
       },
       "unknown payload type=j2", "", false},
      {"topic j1", [&] { return transport->PublishToTopic("pt:j1/mt:evt/rt:app/rn:y/ad:1", *msg); },
       "", "pt:j1/mt:evt/rt:app/rn:y/ad:1", false},
      {"topic j1c1",
       [&] { return transport->PublishToTopic("pt:j1c1/mt:evt/rt:app/rn:y/ad:1", *msg); }, "",
       "pt:j1c1/mt:evt/rt:app/rn:y/ad:1", true},
      {"response without resp_to", [&] { return transport->RespondToRequest(*msg, *msg); },
       "empty response topic", "", false},
      {"response", [&] { return transport->RespondToRequest(*withReply, *msg); }, "",
       "pt:j1c1/mt:rsp/rt:app/rn:me/ad:1", true},
  };
  // Counts successful publishes only, so each wait expects exactly one message more than the last
  // and back() is the one just sent.
  std::size_t published = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = c.publish();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(watcher.WaitReceived(++published));
    const auto [topic, payload] = watcher.Received().back();
    EXPECT_EQ(topic, c.wantTopic);
    // Decoding in the expected way checks the encoding, and comparing the UID shows that it is the
    // same message and not merely a valid one.
    auto decoded = c.gzipped ? DecompressBrixMsg(payload) : NewMessageFromBytes(payload);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ((*decoded)->UID, msg->UID);
  }
  // Nothing went out for the failed ones: the next publish is the next thing the broker sent.
  ASSERT_TRUE(transport->PublishToTopic("end", *msg));
  ASSERT_TRUE(watcher.WaitReceived(published + 1));
  // Five cases succeed, so the watcher must hold six messages with "end" last; a seventh would
  // mean that a failed case had been sent after all.
  EXPECT_EQ(watcher.Received().size(), published + 1);
  EXPECT_EQ(watcher.Received().back().first, "end");
}

// Accepts TCP connections into its backlog and never answers: a broker that does not reply.
class SilentListener {
 public:
  SilentListener() : port_(FreeLoopbackPort()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      // GoogleTest's ASSERT macros cannot be used in a constructor, so the failure is recorded and
      // construction goes on.
      ADD_FAILURE() << "silent listener on port " << port_;
    }
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int port_;
  int fd_ = -1;
};

// Checks the two ways a connect can fail, refused and unanswered, by their error and number of log
// lines, and a successful start that must log no failure.
TEST_F(MqttTransportTest, StartRetriesWithPausesAndNeverLogsThePassword) {
  SilentListener silent;
  // Handed to every transport in this test; the log is captured at trace level and searched for it
  // at the end, covering the failed starts as well as the good one.
  const std::string password = "pw-never-logged";
  const struct {
    const char* name;
    std::string uri;
    int attempts;
    std::chrono::milliseconds timeout;
    std::string wantErr;  // empty: starts
  } kCases[] = {
      {"refused", fmt::format("tcp://127.0.0.1:{}", FreeLoopbackPort()), 3, 2s,
       "MQTT error [-1]: TCP/TLS connect failure"},
      {"no answer", fmt::format("tcp://127.0.0.1:{}", silent.Port()), 2, 200ms, "timeout"},
      {"broker", uri(), 3, 5s, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto transport = NewTestTransport(c.uri, "t-start", {}, password);
    ASSERT_TRUE(transport);
    transport->SetStartFailRetryCount(c.attempts);
    // The log is shared by all cases, so the lines of earlier ones are subtracted.
    const int warningsBefore = logs_.Count("[brixlib] MQTT connect failed");
    auto started = transport->Start(c.timeout);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(started) << started.error().Text();
      ASSERT_TRUE(transport->Subscribe(kEventTopic));
      ASSERT_TRUE(transport->PublishToTopic(kEventTopic, *EventMessage("evt.x")));
      EXPECT_EQ(logs_.Count("[brixlib] MQTT connect failed"), warningsBefore);
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.wantErr);
    EXPECT_FALSE(transport->IsConnected());
    // Three attempts are expected to give two of these lines, and two attempts one; the check
    // below wants one that reads "3/3" or "2/2".
    EXPECT_EQ(logs_.Count("[brixlib] MQTT connect failed") - warningsBefore, c.attempts - 1);
    EXPECT_EQ(logs_.Count(fmt::format("[brixlib] MQTT connect failed {}/{} err: {}", c.attempts,
                                      c.attempts, c.wantErr)),
              1);
  }
  const auto lines = logs_.Lines();
  // Makes sure that there is a log to search, since the password check would pass on an empty one.
  EXPECT_GT(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// MQTT 3.1.1 has no login by password alone; the transport says so itself, before the broker
// could refuse the connection without saying why.
TEST(MqttTransportLoginTest, APasswordNeedsAUserName) {
  const struct {
    std::string username, password;
    bool created;
  } kCases[] = {
      {"", "secret", false},
      {"hub", "secret", true},
      {"hub", "", true},
      {"", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.username + "/" + c.password);
    // The transport is created but not started, so nothing has to listen at this address and the
    // error comes from the creation itself.
    auto transport =
        NewMqttTransport("tcp://127.0.0.1:1", "t-login", c.username, c.password, true, 1, 1, {});
    ASSERT_EQ(transport.has_value(), c.created);
    if (!c.created) {
      EXPECT_EQ(transport.error().Text(), "broker password given without a user name");
    }
  }
}

// Start can be bounded in two ways, by a total time limit and by a stop token. Each is tried both
// while an attempt waits for an answer and around the pause between attempts.
TEST_F(MqttTransportTest, StartEndsAtItsTimeLimitOrWhenCancelled) {
  SilentListener silent;
  const std::string refused = fmt::format("tcp://127.0.0.1:{}", FreeLoopbackPort());
  const std::string noAnswer = fmt::format("tcp://127.0.0.1:{}", silent.Port());
  const struct {
    const char* name;
    std::string uri;
    std::chrono::milliseconds limit;     // zero: none
    std::chrono::milliseconds cancelAt;  // zero: no cancel request
    std::string wantErr;
    // A lower bound that shows the start really waited for its limit or cancel; zero where it may
    // give up early because the next pause would not fit.
    std::chrono::milliseconds atLeast;
  } kCases[] = {
      // The first pause (4 s) would pass the limit: the refusal stands.
      {"refused, limited", refused, 5000ms, 0ms, "MQTT error [-1]: TCP/TLS connect failure", 0ms},
      // The attempt's wait (10 s) is cut to the limit.
      {"no answer, limited", noAnswer, 700ms, 0ms, "timeout", 700ms},
      {"no answer, cancelled in the attempt", noAnswer, 0ms, 300ms, "connection_lost", 300ms},
      // The refusal comes after about 2 s here; the 4 s pause follows.
      {"refused, cancelled in a pause", refused, 0ms, 3000ms, "connection_lost", 3000ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto transport = NewTestTransport(c.uri, "t-bounded");
    ASSERT_TRUE(transport);
    transport->SetConnectPauseUnit(1s);  // the service's: 4 s before the second attempt
    transport->SetStartTimeLimit(c.limit);
    std::stop_source cancel;
    transport->SetStartCancel(cancel.get_token());
    // Declared after the stop source it uses, so it is destroyed first, and its destructor joins
    // the thread before the source goes away.
    std::jthread canceller;
    if (c.cancelAt > 0ms) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(c.cancelAt);
        cancel.request_stop();
      });
    }
    const auto started = std::chrono::steady_clock::now();
    // The 10 s for one attempt is longer than the limits and cancel times in the table, so an
    // early return is due to these. With a 5 s limit, a refusal after 2 s and a 4 s pause would
    // reach 6 s, so Start gives up with the refusal.
    auto result = transport->Start(10s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.wantErr);
    EXPECT_GE(took, c.atLeast);
    // The limit or the cancel, then at most the disconnect of the failed start.
    EXPECT_LT(took, std::max(c.limit, c.cancelAt) + 1500ms);
    EXPECT_FALSE(transport->IsConnected());
  }
  // A start cancelled before it begins makes no attempt.
  auto transport = NewTestTransport(uri(), "t-cancelled");
  ASSERT_TRUE(transport);
  std::stop_source cancel;
  cancel.request_stop();
  transport->SetStartCancel(cancel.get_token());
  // The broker is running here, so without the earlier cancel this start would succeed; the error
  // shows that the token is looked at first.
  auto result = transport->Start(5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "connection_lost");
}

// A certificate authority and a broker certificate for "localhost", made with the openssl tool.
void MakeCertificates(const std::filesystem::path& dir) {
  WriteFile(dir / "ext.cnf", "subjectAltName=DNS:localhost\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
       "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"},
  };
  // The order matters, as the last command signs the request from the second with the key and
  // certificate from the first. All run inside dir, so the relative file names meet there.
  for (const auto& argv : steps) {
    ChildProcess step(argv, dir / "openssl.log", dir);
    // A fatal failure leaves this function only, so the caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(step.WaitExit(30s), 0) << step.ReadLog();
  }
  // Mosquitto started as root reads them after dropping its privileges.
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Just the two files the broker loads are opened for reading; the authority's key keeps the
  // permissions it was made with.
  for (const char* file : {"server.pem", "server.key"}) {
    fs::permissions(dir / file, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
  }
}

// Runs one broker with a TLS listener and connects three times, changing the trusted authority and
// the host name, to show that both the issuer and the name are checked.
TEST(MqttTransportTlsTest, SslUriUsesTheSystemTrustStoreAndChecksTheBrokerName) {
  TempDir certs("skelmor-certs");
  ASSERT_NO_FATAL_FAILURE(MakeCertificates(certs.Path()));
  const int tlsPort = FreeLoopbackPort();
  MosquittoBroker broker(fmt::format("listener {} 127.0.0.1\ncertfile {}\nkeyfile {}", tlsPort,
                                     (certs.Path() / "server.pem").string(),
                                     (certs.Path() / "server.key").string()));
  broker.Start();
  // The TLS listener has a port of its own, so it is waited for explicitly; otherwise a failed
  // start could merely mean that the port was not open yet.
  ASSERT_TRUE(skelmor::testing::WaitForPort(tlsPort, 10s));

  const struct {
    const char* name;
    // Once set, the environment variable stays in place for the following cases, so the case
    // without trust has to come first.
    bool trustTestCA;
    std::string host;
    bool wantStarted;
  } kCases[] = {
      {"unknown authority", false, "localhost", false},
      {"trusted", true, "localhost", true},
      {"name not in the certificate", true, "127.0.0.1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // OpenSSL's default trust store honours SSL_CERT_FILE.
    if (c.trustTestCA) ::setenv("SSL_CERT_FILE", (certs.Path() / "ca.pem").c_str(), 1);
    auto transport = NewTestTransport(fmt::format("ssl://{}:{}", c.host, tlsPort), "t-tls");
    ASSERT_TRUE(transport);
    // A failed handshake is the expected result in two cases, so a single attempt avoids pointless
    // retries and pauses.
    transport->SetStartFailRetryCount(1);
    auto started = transport->Start(5s);
    EXPECT_EQ(started.has_value(), c.wantStarted);
    if (started) {
      EXPECT_TRUE(transport->Subscribe(kEventTopic));
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace brix::testing
