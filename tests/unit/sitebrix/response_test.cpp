/*
 * Builds response messages as JSON text and checks the Site that comes out of them. Each value is
 * wrapped in a fixed envelope, parsed by NewMessageFromBytes, decoded by BrixToResponse and turned
 * into lists by SiteFromResponse. The refusals tested here come from BrixToResponse, for a wrong
 * envelope type or a badly typed success field, whereas a malformed list inside param costs just
 * that list.
 */
#include "brixlib/sitebrix/response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brix::sitebrix {
namespace {

// The value is pasted unquoted into the envelope, so it must be complete JSON itself. Doubled
// braces are how fmt writes a literal brace.
BrixMessagePtr responseMessage(std::string_view type, std::string_view val) {
  std::string text = fmt::format(
      R"({{"type":"{}","serv":"zentrix","val_t":"object","val":{},"tags":null,"props":null,)"
      R"("ver":"1","corid":"c1","ctime":"2024-05-01T12:30:45.12+02:00","uid":"u1"}})",
      type, val);
  auto msg = NewMessageFromBytes(text);
  EXPECT_TRUE(msg.has_value()) << msg.error().Text();
  return *msg;
}

Site siteFrom(std::string_view val) {
  auto response = BrixToResponse(*responseMessage("evt.pd7.response", val));
  EXPECT_TRUE(response.has_value()) << response.error().Text();
  return SiteFromResponse(*response);
}

TEST(ResponseTest, EachComponentIsReadOnItsOwn) {
  const struct {
    const char* name;
    const char* val;
    std::size_t devices, things, rooms, areas;
  } kCases[] = {
      {"complete",
       R"({"cmd":"get","success":true,"param":{"device":[{"id":1},{"id":2}],"thing":[{"id":3}],)"
       R"("room":[{"id":4}],"area":[{"id":5}]}})",
       2, 1, 1, 1},
      {"without thing",
       R"({"cmd":"get","success":true,"param":{"device":[{"id":1}],"room":[{"id":4}],"area":[{"id":5}]}})",
       1, 0, 1, 1},
      {"malformed room list",
       R"({"param":{"device":[{"id":1}],"room":[{"id":"four"}],"area":[{"id":5}],"thing":null}})",
       1, 0, 0, 1},
      {"success false and errors",
       R"({"cmd":"get","success":false,"errors":"busy","param":{"device":[{"id":1}]}})", 1, 0, 0,
       0},
      {"no param", R"({"cmd":"get","success":true})", 0, 0, 0, 0},
  };
  // The room with id "four" leaves 0 rooms while the device and area beside it still count 1 each,
  // and the null thing list reads as empty. Neither a false success nor an errors text holds back
  // the device.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site = siteFrom(c.val);
    EXPECT_EQ(site.Devices.size(), c.devices);
    EXPECT_EQ(site.Things.size(), c.things);
    EXPECT_EQ(site.Rooms.size(), c.rooms);
    EXPECT_EQ(site.Areas.size(), c.areas);
  }
}

TEST(ResponseTest, OtherComponentsAreReadButIdentityStaysUnset) {
  Site site = siteFrom(
      R"({"param":{"house":{"mode":"home","time":"2024-05-01T10:00:00Z"},"hub":{"mode":{"current":"away"}},)"
      R"("service":{"fireAlarm":{"on":true}},"shortcut":[{"id":1}],"mode":[{"id":"home"}],)"
      R"("timer":[{"id":2,"type":"shortcut","shortcut":1}],"id":12,"problem":true}})");
  ASSERT_TRUE(site.House.has_value());
  EXPECT_EQ(site.House->Mode, "home");
  EXPECT_EQ(site.Services.FireAlarm.at("on"), true);
  ASSERT_EQ(site.Shortcuts.size(), 1u);
  ASSERT_EQ(site.Modes.size(), 1u);
  EXPECT_EQ(site.Modes[0].Id, "home");
  ASSERT_EQ(site.Timers.size(), 1u);
  EXPECT_EQ(site.Timers[0].Shortcut, 1);
  // The param carries id 12, a hub and problem true, yet none of them may show up in the site.
  EXPECT_EQ(site.ID, 0);
  EXPECT_FALSE(site.Hub.has_value());
  EXPECT_FALSE(site.Problem);
}

TEST(ResponseTest, WrongMessageTypeIsRefused) {
  auto r = BrixToResponse(*responseMessage("evt.pd7.notify", R"({"param":{"device":[]}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "wrong brix msg type=evt.pd7.notify");
}

TEST(ResponseTest, UndecodableValueFailsWithTheDecoderText) {
  // The envelope is valid here, so the failure comes from decoding the value, where a string
  // stands for a bool.
  auto r = BrixToResponse(*responseMessage("evt.pd7.response", R"({"success":"yes"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(json: cannot unmarshal string into field "success" of type bool)");
}

}  // namespace
}  // namespace brix::sitebrix
