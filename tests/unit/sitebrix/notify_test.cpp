/*
 * Checks how change notifications are decoded from JSON and applied to an in-memory site. Decoding
 * has two stages: the outer fields come first, and the param part is turned into a device, room,
 * area or thing later, by ApplyNotify or a getter. Tests that change a site start from the same
 * small base site and compare the result, the error text or the logged lines. The last test covers
 * the step before, where a message's type decides whether a notification can be taken from it.
 */
#include "brixlib/sitebrix/notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace brix::sitebrix {
namespace {

using ::testing::ElementsAreArray;

// Devices 1 ("old"), 2 and 3; rooms 5 and 6; area 7; thing 8.
Site baseSite() {
  Site site;
  site.AddDevice(Device{.ID = 1, .Model = "old"});
  site.AddDevice(Device{.ID = 2});
  site.AddDevice(Device{.ID = 3});
  site.AddRoom(Room{.ID = 5});
  site.AddRoom(Room{.ID = 6});
  site.AddArea(Area{.ID = 7});
  site.AddThing(Thing{.ID = 8});
  return site;
}

// This first stage must succeed even when the ID or param has the wrong type, because several
// cases expect the error from a later step.
Notify notifyFrom(std::string_view json) {
  Notify notify;
  auto r = DecodeJson(json, notify);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return notify;
}

std::vector<std::int64_t> deviceIDs(const Site& site) {
  std::vector<std::int64_t> out;
  for (const auto& d : site.Devices) out.push_back(d.ID);
  return out;
}

// Some rows are easy to misread. Adding an ID that exists succeeds but keeps the old record, while
// editing an unknown ID appends it. An ID of 1.7 removes device 1. The set command is accepted
// without effect for a room or device but refused for an area or thing. A shortcut is skipped
// before its ID is checked, so "oops" gives no error.
TEST(NotifyTest, AppliesEachCommandToTheSite) {
  const struct {
    const char* json;
    std::string error;        // empty: success
    bool siteUnchanged;       // the whole site stays as it was
    // Order counts: a delete moves the last device into the freed place, so removing 1 from 1, 2,
    // 3 leaves 3, 2.
    std::vector<std::int64_t> devices;  // checked when the site changes
  } kCases[] = {
      {R"({"cmd":"add","component":"device","param":{"id":1,"model":"new"}})", "", true, {}},
      {R"({"cmd":"add","component":"device","param":{"id":4}})", "", false, {1, 2, 3, 4}},
      {R"({"cmd":"edit","component":"device","param":{"id":9,"model":"x"}})", "", false,
       {1, 2, 3, 9}},
      {R"({"cmd":"edit","component":"device","param":{"id":2,"model":"x"}})", "", false, {1, 2, 3}},
      {R"({"cmd":"delete","component":"device","id":1})", "", false, {3, 2}},
      {R"({"cmd":"delete","component":"device","id":1.7})", "", false, {3, 2}},
      {R"({"cmd":"delete","component":"device","id":"1"})", "notify ID type assertion error", true,
       {}},
      {R"({"cmd":"delete","component":"device"})", "notify ID type assertion error", true, {}},
      {R"({"cmd":"delete","component":"device","id":99})",
       "remove with ID err: RemoveWithID: Device ID:99 not found", true, {}},
      {R"({"cmd":"add","component":"device","param":{"id":"4"}})",
       R"(decode device param err: json: cannot unmarshal string into field "id" of type int64)",
       true, {}},
      {R"({"cmd":"set","component":"area","param":{"id":7}})", "unknown component=area set", true,
       {}},
      {R"({"cmd":"set","component":"thing","param":{"id":8}})", "unknown component=thing set",
       true, {}},
      {R"({"cmd":"set","component":"room","param":{"id":5,"alias":"x"}})", "", true, {}},
      {R"({"cmd":"set","component":"device","param":{"id":1,"model":"x"}})", "", true, {}},
      {R"({"cmd":"delete","component":"shortcut","id":"oops"})", "", true, {}},
      {R"({"cmd":"rename","component":"device","id":1})", "unknown notify cmd=rename", true, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    // Built afresh for each row, so no row sees the changes of an earlier one.
    Site site = baseSite();
    auto r = ApplyNotify(site, notifyFrom(c.json));
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.error);
    if (c.siteUnchanged) {
      // Whole sites are compared, so a refused command that left a partial change behind would
      // show up here.
      EXPECT_EQ(site, baseSite());
    } else {
      EXPECT_THAT(deviceIDs(site), ElementsAreArray(c.devices));
    }
  }
}

TEST(NotifyTest, EditReplacesTheWholeRecordOfEachKind) {
  Site site = baseSite();
  for (const char* json : {
           R"({"cmd":"edit","component":"device","param":{"id":2,"model":"m2","room":6}})",
           R"({"cmd":"edit","component":"room","param":{"id":6,"alias":"attic"}})",
           R"({"cmd":"edit","component":"area","param":{"id":7,"name":"upstairs"}})",
           R"({"cmd":"edit","component":"thing","param":{"id":8,"name":"boiler"}})",
       }) {
    SCOPED_TRACE(json);
    ASSERT_TRUE(ApplyNotify(site, notifyFrom(json)).has_value());
  }
  // IDs 2 and 6 are still at index 1, so an edit keeps the record's place in its list. Whole
  // records are compared, so a wrongly filled field would fail too.
  EXPECT_EQ(site.Devices[1], (Device{.ID = 2, .Model = "m2", .Room = 6}));
  EXPECT_EQ(site.Rooms[1], (Room{.Alias = "attic", .ID = 6}));
  EXPECT_EQ(site.Areas[0], (Area{.ID = 7, .Name = "upstairs"}));
  EXPECT_EQ(site.Things[0], (Thing{.ID = 8, .Name = "boiler"}));
}

TEST(NotifyTest, SkippedComponentIsLoggedAtTraceLevel) {
  skelmor::testing::LogCapture logs;
  Site site = baseSite();
  // Neither an ID nor a param is given, yet the command succeeds, since the component is skipped
  // before either is needed.
  ASSERT_TRUE(ApplyNotify(site, notifyFrom(R"({"cmd":"add","component":"shortcut"})")).has_value());
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"trace Command=add & Component=shortcut",
                                                    "trace Component skipped"}));
}

TEST(NotifyTest, GettersGiveTheChangedRecordOrNone) {
  Notify notify = notifyFrom(R"({"cmd":"edit","component":"room","param":{"id":5,"alias":"hall"}})");
  ASSERT_TRUE(notify.GetRoom().has_value());
  EXPECT_EQ(notify.GetRoom()->Alias, "hall");
  // The string ID does not fit a device, so the getter gives nothing, although the outer decoding
  // succeeded.
  EXPECT_FALSE(notifyFrom(R"({"param":{"id":"x"}})").GetDevice().has_value());
}

TEST(NotifyTest, BrixToNotifyReadsOnlyNotifications) {
  const std::string payload =
      R"({"type":"%s","serv":"zentrix","val_t":"object","val":{"cmd":"delete","component":"room","id":5,"success":true},)"
      R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"2024-05-01T12:30:45.12+02:00","uid":"u1"})";
  // Puts the type in place of the %s mark by plain text replacement. The messages differ in
  // nothing else, so the second one can be refused for its type alone.
  auto withType = [&](std::string_view type) {
    std::string text = payload;
    text.replace(text.find("%s"), 2, type);
    auto msg = NewMessageFromBytes(text);
    EXPECT_TRUE(msg.has_value());
    return *msg;
  };
  auto notify = BrixToNotify(*withType("evt.pd7.notify"));
  ASSERT_TRUE(notify.has_value()) << notify.error().Text();
  EXPECT_EQ(notify->Cmd, "delete");
  EXPECT_EQ(notify->Component, "room");
  EXPECT_EQ(notify->Id, 5);
  EXPECT_TRUE(notify->Success);

  auto wrong = BrixToNotify(*withType("evt.pd7.response"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "wrong brix msg type");
}

}  // namespace
}  // namespace brix::sitebrix
