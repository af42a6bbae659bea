/*
 * Checks a connection state that runs in cycles: Init opens one, OnConnect and OnConnectionLost
 * raise and lower the connected flag within it, and OnDone ends it and raises its stop token.
 * WaitConnected tells by its result whether a connect, the end of the cycle or the timeout
 * released it.
 */
#include "brixlib/conn_state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace brix {
namespace {

using namespace std::chrono_literals;

std::string WaitText(const ConnStateT& state, std::chrono::milliseconds timeout) {
  auto r = state.WaitConnected(timeout);
  return r ? "ok" : r.error().Text();
}

TEST(ConnStateTest, WaitConnectedEndsOnConnectOnDoneOrTimeout) {
  const struct {
    const char* name;
    void (*event)(ConnStateT&);  // from another thread, while the wait is on
    std::string want;
  } kCases[] = {
      {"connected", [](ConnStateT& s) { s.OnConnect(); }, "ok"},
      {"stopped", [](ConnStateT& s) { s.OnDone(); }, "connection_lost"},
      {"nothing", [](ConnStateT&) {}, "timeout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConnStateT state;
    state.Init();
    // The 300 ms outlast the sleep below, so the event normally lands during the wait; only the
    // "nothing" row runs to the limit.
    auto waited = std::async(std::launch::async, [&] { return WaitText(state, 300ms); });
    std::this_thread::sleep_for(20ms);
    c.event(state);
    EXPECT_EQ(waited.get(), c.want);
  }
}

TEST(ConnStateTest, OnDoneLowersConnectedAndALateConnectDoesNotRaiseIt) {
  ConnStateT state;
  state.OnDone();  // before the first Init: nothing to stop
  EXPECT_FALSE(state.DoneC().stop_requested());

  state.Init();
  state.OnConnect();
  EXPECT_TRUE(state.IsConnected());
  // Taken before OnDone because the next Init makes DoneC return a new token.
  const std::stop_token done = state.DoneC();
  state.OnDone();
  EXPECT_TRUE(done.stop_requested());
  EXPECT_FALSE(state.IsConnected());
  EXPECT_FALSE(state.IsActive());
  state.OnConnect();
  EXPECT_FALSE(state.IsConnected());
  EXPECT_EQ(WaitText(state, 10ms), "connection_lost");

  // A new cycle has a fresh `done`; the old one stays raised for whoever still holds it.
  state.Init();
  EXPECT_TRUE(state.IsActive());
  EXPECT_FALSE(state.DoneC().stop_requested());
  EXPECT_TRUE(done.stop_requested());
  EXPECT_EQ(WaitText(state, 10ms), "timeout");
}

TEST(ConnStateTest, AConnectionLossLetsTheNextConnectRaiseAgain) {
  ConnStateT state;
  state.Init();
  state.OnConnect();
  // Unlike OnDone, a loss leaves the cycle active, so the next OnConnect counts without another
  // Init.
  state.OnConnectionLost();
  EXPECT_FALSE(state.IsConnected());
  EXPECT_TRUE(state.IsActive());
  state.OnConnect();
  EXPECT_TRUE(state.IsConnected());
  EXPECT_EQ(WaitText(state, 10ms), "ok");
}

}  // namespace
}  // namespace brix
