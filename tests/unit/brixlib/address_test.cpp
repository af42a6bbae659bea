/*
 * Checks how an Address becomes a topic string and back, and how a global prefix is put on and
 * taken off. Serialising and parsing are first pinned separately with tables, then joined in round
 * trips, and parsing is then stressed with huge and random input. The serialise and parse tables
 * compare whole Address values, so a field filled by mistake fails as well as one left out. The
 * prefix helpers work on plain strings, and the last test chains them with Serialize and
 * NewAddressFromString.
 */
#include "brixlib/address.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

namespace brix {

// Readable failures: an Address prints as its fields rather than as raw bytes.
void PrintTo(const Address& a, std::ostream* os) {
  *os << "{prefix=" << a.GlobalPrefix << " pt=" << a.PayloadType << " mt=" << a.MsgType
      << " rt=" << a.ResourceType << " rn=" << a.ResourceName << " ad=" << a.ResourceAddress
      << " sv=" << a.ServiceName << " ad=" << a.ServiceAddress << "}";
}

namespace {

constexpr std::string_view kDeviceTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

Address DeviceAddress() {
  // The empty payload type makes Serialize supply "j1", so tests that use this address also
  // exercise that default.
  return {.PayloadType = "",
          .MsgType = "evt",
          .ResourceType = "dev",
          .ResourceName = "zw",
          .ResourceAddress = "1",
          .ServiceName = "meter_elec",
          .ServiceAddress = "2_0"};
}

// Fills the service fields for every type, so that a topic which ends earlier proves they were
// left out: with "app" the text stops at ad:1.
Address AppAddress(std::string resourceType) {
  return {.PayloadType = "j1c1",
          .MsgType = "cmd",
          .ResourceType = std::move(resourceType),
          .ResourceName = "zentrix",
          .ResourceAddress = "1",
          .ServiceName = "sv1",
          .ServiceAddress = "2"};
}

Address WithPrefix(Address a, std::string prefix) {
  a.GlobalPrefix = std::move(prefix);
  return a;
}

// The resource type decides which segments follow: dev writes all of them, app, ad and cloud stop
// after the resource address, and discovery stops at rt. An unknown type gives no segments, but a
// prefix is still written with its slash, hence "site1/".
TEST(AddressTest, SerializeWritesTheSegmentsOfTheResourceType) {
  Address devEmptyService = DeviceAddress();
  devEmptyService.ServiceName = "";
  // An MQTT wildcard must fill a whole topic level, so + and # are written without their rn: and
  // ad: keys.
  Address appWildcards = {
      .MsgType = "evt", .ResourceType = "app", .ResourceName = "+", .ResourceAddress = "#"};
  const struct {
    const char* name;
    Address in;
    const char* want;
  } kCases[] = {
      {"device", DeviceAddress(), "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0"},
      {"device with prefix", WithPrefix(DeviceAddress(), "site1"),
       "site1/pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0"},
      {"empty value keeps key", devEmptyService, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:/ad:2_0"},
      {"wildcards bare", appWildcards, "pt:j1/mt:evt/rt:app/+/#"},
      {"app", AppAddress("app"), "pt:j1c1/mt:cmd/rt:app/rn:zentrix/ad:1"},
      {"ad", AppAddress("ad"), "pt:j1c1/mt:cmd/rt:ad/rn:zentrix/ad:1"},
      {"cloud", AppAddress("cloud"), "pt:j1c1/mt:cmd/rt:cloud/rn:zentrix/ad:1"},
      {"discovery", AppAddress("discovery"), "pt:j1c1/mt:cmd/rt:discovery"},
      {"unknown type", AppAddress("thing"), ""},
      {"unknown type with prefix", WithPrefix(AppAddress("thing"), "site1"), "site1/"},
      {"type compared exactly", AppAddress("Dev"), ""},
      {"empty type", AppAddress(""), ""},
      {"wildcard type", AppAddress("+"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Address a = c.in;
    EXPECT_EQ(a.Serialize(), c.want);
    Address wantAfter = c.in;
    // Serialize stores the default it used in the object: an empty payload type must end as j1,
    // while j1c1 must stay.
    if (wantAfter.PayloadType.empty()) wantAfter.PayloadType = "j1";
    EXPECT_EQ(a, wantAfter);  // only an empty payload type is touched
  }
}

// Segments are recognised by key, not by position. A first piece without a colon becomes the
// global prefix, and a repeated key overwrites, so pt:j1/pt:j2 ends with j2. An empty topic is an
// empty Address, not an error.
TEST(AddressTest, ParseAssignsSegmentsByKey) {
  // In the longest "ad" row, ad:1 goes to the resource, sv:s sends ad:2 to the service, and the
  // empty sv: clears the name, so ad:3 overwrites the resource address.
  const struct {
    const char* topic;
    Address want;
  } kCases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
       {.PayloadType = "j1",
        .MsgType = "evt",
        .ResourceType = "dev",
        .ResourceName = "zw",
        .ResourceAddress = "1",
        .ServiceName = "meter_elec",
        .ServiceAddress = "2_0"}},
      {"site1/pt:j1/mt:cmd/rt:app/rn:zentrix/ad:1",
       {.GlobalPrefix = "site1",
        .PayloadType = "j1",
        .MsgType = "cmd",
        .ResourceType = "app",
        .ResourceName = "zentrix",
        .ResourceAddress = "1"}},
      {"", {}},
      {"/pt:j1", {.PayloadType = "j1"}},
      {"xx:1/PT:j2/:3/pt:j1c1", {.PayloadType = "j1c1"}},  // other keys ignored, case counts
      {"pt:j1/pt:j2/rn:a/rn:b", {.PayloadType = "j2", .ResourceName = "b"}},
      {"pt:/mt:/sv:", {}},
      // "ad" goes to the service only once a service name is set; an empty one is not set.
      {"ad:1/sv:/ad:2", {.ResourceAddress = "2"}},
      {"sv:s/ad:1/ad:2", {.ServiceName = "s", .ServiceAddress = "2"}},
      {"ad:1/sv:s/ad:2/sv:/ad:3", {.ResourceAddress = "3", .ServiceAddress = "2"}},
      {"rn:+/ad:#", {.ResourceName = "+", .ResourceAddress = "#"}},
      {"rn:z w\xc3\xbc\xff$", {.ResourceName = "z w\xc3\xbc\xff$"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    auto got = NewAddressFromString(c.topic);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }

  // The explicit length 6 is needed because the constructor from a C string would stop at the
  // embedded NUL.
  const std::string withNul("rn:a\0b", 6);
  auto nul = NewAddressFromString(withNul);
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->ResourceName, std::string("a\0b", 3));
}

// Only the first piece may lack a colon, so "/" fails on its second, empty piece. The error lists
// the parts between the colons, separated by spaces: ad:1:2 gives [ad 1 2], and :: has three empty
// parts, which print as two spaces.
TEST(AddressTest, ParseRejectsSegmentsWithoutExactlyOneColon) {
  const struct {
    const char* topic;
    const char* want;
  } kCases[] = {
      {"pt:j1/ad:1:2", "invalid address format key=[ad 1 2]"},
      {"pt:j1/mt:evt/", "invalid address format key=[]"},
      {"pt:j1//mt:evt", "invalid address format key=[]"},
      {"/", "invalid address format key=[]"},
      {"site1/site2/pt:j1", "invalid address format key=[site2]"},
      {"a:b:c/pt:j1", "invalid address format key=[a b c]"},
      {"pt:j1/::", "invalid address format key=[  ]"},
      {"pt:j1/mt:evt/rt:app/+/ad:1", "invalid address format key=[+]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    auto got = NewAddressFromString(c.topic);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// An exact round trip needs topics that name their payload type and keep the order Serialize
// writes; without pt: the result would gain pt:j1.
TEST(AddressTest, TopicsOfTheSystemSurviveParseAndSerialize) {
  const char* kTopics[] = {
      "pt:j1/mt:evt/rt:app/rn:zentrix/ad:1",
      "pt:j1/mt:cmd/rt:app/rn:zentrix/ad:1",
      "pt:j1/mt:cmd/rt:app/rn:skelmor/ad:1",
      "pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
      "site1/pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:1",
      "pt:j1/mt:evt/rt:discovery",
  };
  for (const char* topic : kTopics) {
    SCOPED_TRACE(topic);
    auto addr = NewAddressFromString(topic);
    ASSERT_TRUE(addr.has_value()) << addr.error().Text();
    EXPECT_EQ(addr->Serialize(), topic);
  }
}

TEST(AddressTest, HostileTopicsParseOrFailWithoutHarm) {
  const std::string longValue(1 << 20, 'x');
  auto big = NewAddressFromString("pt:j1/rn:" + longValue);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->ResourceName, longValue);

  std::string many;
  // Each repetition ends in a slash, so the calls below must append a last piece; an empty one
  // would be an error in itself.
  for (int i = 0; i < 100000; ++i) many += "ad:1/";
  auto manyGood = NewAddressFromString(many + "rn:z");
  ASSERT_TRUE(manyGood.has_value());
  EXPECT_EQ(manyGood->ResourceName, "z");
  auto manyBad = NewAddressFromString(many + "oops");
  ASSERT_FALSE(manyBad.has_value());
  EXPECT_EQ(manyBad.error().Text(), "invalid address format key=[oops]");

  // Random topics over the characters that matter: a parse either fails with the format error or
  // yields fields that are whole pieces (no separator inside).
  std::mt19937 rng(20240501);
  // The length 10 keeps the NUL and the x after it in the alphabet. The fixed seed repeats the
  // same topics on each run with the same standard library, so a failure can be replayed.
  constexpr std::string_view kAlphabet("ptad:/+#\0x", 10);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string topic;
    for (int n = length(rng); n > 0; --n) topic += kAlphabet[pick(rng)];
    auto got = NewAddressFromString(topic);
    if (!got) {
      ASSERT_TRUE(got.error().Text().starts_with("invalid address format key=[")) << topic;
      continue;
    }
    for (const std::string* field :
         {&got->GlobalPrefix, &got->PayloadType, &got->MsgType, &got->ResourceType,
          &got->ResourceName, &got->ResourceAddress, &got->ServiceName, &got->ServiceAddress}) {
      ASSERT_EQ(field->find_first_of(":/"), std::string::npos) << topic;
    }
  }
}

// A topic that starts with a slash is joined without adding another, even when the prefix is
// blank: two spaces and /x give "  /x". With any other topic a prefix of white space counts as
// none, so pt:j1 comes back unchanged.
TEST(AddressTest, AddGlobalPrefix) {
  const struct {
    const char* prefix;
    const char* topic;
    const char* want;
  } kCases[] = {
      {"site1", "pt:j1/mt:evt", "site1/pt:j1/mt:evt"},
      {"", "pt:j1", "pt:j1"},
      {"  ", "pt:j1", "pt:j1"},
      {"\t\r\n", "pt:j1", "pt:j1"},
      {" p ", "pt:j1", " p /pt:j1"},  // the prefix goes in untrimmed
      {"p", "/x", "p/x"},
      {"", "/x", "/x"},
      {"  ", "/x", "  /x"},
      {"p", "", "p/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("prefix='{}' topic='{}'", c.prefix, c.topic));
    EXPECT_EQ(AddGlobalPrefixToTopic(c.prefix, c.topic), c.want);
  }
}

// The prefix loses its trailing slash, and the rest begins with the segment that contains "pt:".
// Without such a segment both parts are empty, so "a/b" comes back in neither of them.
TEST(AddressTest, DetachGlobalPrefixSplitsAtTheFirstPtSegment) {
  const struct {
    const char* topic;
    const char* prefix;
    const char* rest;
  } kCases[] = {
      {"a/b/pt:j1/mt:evt", "a/b", "pt:j1/mt:evt"},
      {"pt:j1/mt:evt", "", "pt:j1/mt:evt"},
      {"a/b", "", ""},
      {"", "", ""},
      {"/pt:j1", "", "pt:j1"},
      {"site1/pt:j1/", "site1", "pt:j1/"},
      {"a/mt:evt/pt:j1/pt:j2", "a/mt:evt", "pt:j1/pt:j2"},
      {"a/xpt:1/pt:j1", "a", "xpt:1/pt:j1"},  // "pt:" anywhere in the segment
      {"a/p/t:/pt", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    const auto [prefix, rest] = DetachGlobalPrefixFromTopic(c.topic);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(AddressTest, PrefixAddedOnTheWayOutIsDetachedOnTheWayIn) {
  Address out = DeviceAddress();
  // Serialize also writes j1 into out, and the comparison at the end relies on that, since the
  // parsed address carries j1 too.
  const std::string wire = AddGlobalPrefixToTopic("site1", out.Serialize());
  EXPECT_EQ(wire, fmt::format("site1/{}", kDeviceTopic));

  const auto [prefix, topic] = DetachGlobalPrefixFromTopic(wire);
  EXPECT_EQ(prefix, "site1");
  // Parsing the detached rest leaves GlobalPrefix empty, as it is in out; parsing wire would set
  // it to site1.
  auto in = NewAddressFromString(topic);
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  EXPECT_EQ(*in, out);
}

}  // namespace
}  // namespace brix
