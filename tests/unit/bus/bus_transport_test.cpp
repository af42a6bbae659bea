/*
 * These tests cover making client IDs and building a transport without starting it. The set-up
 * callback in the options runs inside NewBusTransport, on the finished transport, and is skipped
 * when the transport cannot be made.
 */
#include "bus/bus_transport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace skelmor::bus {
namespace {

TEST(BusTransportTest, ClientIDsArePrefixAndANonNegative31BitNumber) {
  for (std::string_view prefix :
       {kProcessClientPrefix, kMetadataClientPrefix, kAdminApiClientPrefix, kRecordClientPrefix}) {
    SCOPED_TRACE(prefix);
    const std::string id = RandomClientID(prefix);
    ASSERT_TRUE(id.starts_with(prefix)) << id;
    const std::string number = id.substr(prefix.size());
    ASSERT_FALSE(number.empty());
    // Allowing digits alone rules out a minus sign, and stops the test before stoll could throw on
    // other text.
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << id;
    // The limit is 2^31 - 1. Parsing as long long lets a somewhat larger number fail the
    // comparison instead of overflowing.
    EXPECT_LE(std::stoll(number), 2147483647LL);
  }
}

TEST(BusTransportTest, NewBusTransportRunsTheSetUpStepOnTheNewTransport) {
  std::string seenID;
  auto made = NewBusTransport({"tcp://127.0.0.1:1", "sk_proc_7", "", "",
                               [&](brix::MqttTransport& t) { seenID = t.ClientID(); }},
                              {});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(seenID, "sk_proc_7");
  EXPECT_FALSE((*made)->IsConnected()) << "made, not started";
}

TEST(BusTransportTest, NewBusTransportFailsAsTheTransportDoes) {
  bool setUp = false;
  // A password with an empty user name is refused, and the transport's own error text comes
  // through unchanged.
  auto made = NewBusTransport(
      {"tcp://127.0.0.1:1", "sk_api_1", "", "secret", [&](brix::MqttTransport&) { setUp = true; }},
      FatalNamingClient("sk_api_1"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), brix::kPasswordWithoutUserName);
  EXPECT_FALSE(setUp);
}

}  // namespace
}  // namespace skelmor::bus
