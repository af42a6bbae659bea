/*
 * Exercises Site as an in-memory store and as JSON. One group of tests adds, updates, finds and
 * removes entries by kind and ID, with the order of the lists as part of the expected result.
 * Another decodes and encodes sites, timers and their parts, fixing which fields may be absent and
 * the exact text written. The last group looks up devices by service address, where list order
 * decides the owner, and holds ServiceAddressIndex to the answers of the site's own lookup after
 * each change.
 */
#include "brixlib/sitebrix/site.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brix::sitebrix {
namespace {

using ::testing::ElementsAreArray;

// Works for any record with an ID member and keeps the list's order, so the tests can compare
// positions as well as contents.
template <class T>
std::vector<std::int64_t> ids(const std::vector<T>& list) {
  std::vector<std::int64_t> out;
  for (const auto& entry : list) out.push_back(entry.ID);
  return out;
}

// The site starts from its defaults, so a field the JSON doesn't mention shows its default in the
// tests.
Site decodeSite(std::string_view json) {
  Site site;
  auto r = DecodeJson(json, site);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return site;
}

TEST(SiteTest, RemoveWithIDMovesTheLastEntryIntoTheHole) {
  const struct {
    std::int64_t remove;
    std::vector<std::int64_t> want;
    std::string error;
  } kCases[] = {
      {2, {1, 3}, ""},
      {1, {3, 2}, ""},
      {3, {1, 2}, ""},
      {9, {1, 2, 3}, "RemoveWithID: Area ID:9 not found"},
  };
  // Removal fills the hole with the last entry instead of shifting the rest: taking 1 out of {1,
  // 2, 3} puts 3 in the first slot and gives {3, 2}. Removing 3 itself just shortens the list, and
  // the unknown 9 must leave it untouched. Code that holds positions across a removal therefore
  // has to look them up again.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.remove);
    Site site;
    for (std::int64_t id : {1, 2, 3}) site.AddArea(Area{.ID = id});
    auto r = site.RemoveWithID("area", c.remove);
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.error);
    EXPECT_THAT(ids(site.Areas), ElementsAreArray(c.want));
  }
}

TEST(SiteTest, RemoveWithIDErrorsNameTheKind) {
  const struct {
    std::string_view kind;
    std::string error;
  } kCases[] = {
      {"device", "RemoveWithID: Device ID:7 not found"},
      {"thing", "RemoveWithID: Thing ID:7 not found"},
      {"room", "RemoveWithID: Room ID:7 not found"},
      {"hub", "RemoveWithID: hub does not support removal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    // The site is empty, so a removable kind fails because the ID isn't found, while hub is
    // refused as a kind. The two failures have different texts.
    Site site;
    auto r = site.RemoveWithID(c.kind, 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(SiteTest, FindIndexReturnsTheFirstMatchOfItsKindOnly) {
  Site site;
  site.AddDevice(Device{.ID = 5});
  site.AddDevice(Device{.ID = 6});
  site.AddDevice(Device{.ID = 6});
  site.AddRoom(Room{.ID = 5});
  // Two devices have ID 6, at positions 1 and 2, and the lower position wins. ID 5 exists as both
  // a device and a room, so the thing lookup proves that kinds aren't mixed. An unsupported kind
  // gives -1, the same as a missing ID.
  EXPECT_EQ(site.FindIndex("device", 6), 1);
  EXPECT_EQ(site.FindIndex("room", 5), 0);
  EXPECT_EQ(site.FindIndex("thing", 5), -1);
  EXPECT_EQ(site.FindIndex("device", 7), -1);
  EXPECT_EQ(site.FindIndex("hub", 5), -1);
}

TEST(SiteTest, UpdateReplacesInPlaceOrAppends) {
  Site site;
  // Outside is set here and left out of the later record for ID 1, so a field-by-field merge would
  // keep it true and fail the comparison of the whole room.
  site.AddRoom(Room{.Alias = "kitchen", .ID = 1, .Outside = true});
  site.AddRoom(Room{.Alias = "hall", .ID = 2});

  site.UpdateRoom(Room{.Alias = "pantry", .ID = 1});
  site.UpdateRoom(Room{.Alias = "garden", .ID = 3});

  ASSERT_THAT(ids(site.Rooms), ElementsAreArray({1, 2, 3}));
  // Every field of the replaced entry comes from the new record.
  EXPECT_EQ(site.Rooms[0], (Room{.Alias = "pantry", .ID = 1}));
  // ID 3 wasn't in the list, so its record goes to the end and the existing entries keep their
  // positions.
  EXPECT_EQ(site.Rooms[2].Alias, "garden");
}

TEST(SiteTest, OptionalFieldsTellAbsentFromZero) {
  Site site = decodeSite(R"({"device":[
      {"id":1},
      {"id":2,"room":0,"thing":null},
      {"id":3,"room":4,"thing":9,"functionality":"power","client":{"name":"Meter"}}]})");
  // A missing key and an explicit null both leave the optional unset, while a 0 on the wire is a
  // value: device 1 has no room, device 2 has room 0.
  ASSERT_EQ(site.Devices.size(), 3u);
  EXPECT_FALSE(site.Devices[0].Room.has_value());
  EXPECT_EQ(site.Devices[1].Room, 0);
  EXPECT_FALSE(site.Devices[1].ThingID.has_value());
  EXPECT_EQ(site.Devices[2].Room, 4);
  EXPECT_EQ(site.Devices[2].ThingID, 9);
  EXPECT_EQ(site.Devices[2].Functionality, "power");
  EXPECT_EQ(site.Devices[2].Client.Name, "Meter");
  EXPECT_FALSE(site.Devices[2].Client.OpenStateType.has_value());
}

TEST(SiteTest, TimerCarriesItsActionAtTheTopLevel) {
  const std::string json =
      R"({"type":"mode","shortcut":4,"mode":"away","action":{"device":{"12":{"power":"off"}},"room":{}},)"
      R"("client":{"name":"Night"},"enabled":true,"time":{"cron":"0 22 * * *"},"id":8})";
  Timer timer;
  ASSERT_TRUE(DecodeJson(json, timer).has_value());
  EXPECT_EQ(timer.Type, "mode");
  EXPECT_EQ(timer.Shortcut, 4);
  EXPECT_EQ(timer.Mode, "away");
  // JSON object keys are strings, so the key "12" has to be converted to the number 12 by which
  // the action map is searched.
  EXPECT_EQ(timer.Action.Device.at(12).at("power"), "off");
  EXPECT_TRUE(timer.Enabled);
  EXPECT_EQ(timer.ID, 8);
  // The comparison is of text, so the key order and the empty room object must survive the round
  // trip too.
  EXPECT_EQ(EncodeJson(timer).dump(), json);
}

TEST(SiteTest, WritingLeavesOutWhatTheWireFormatOmits) {
  const struct {
    const char* name;
    // An ordered_json keeps keys in insertion order, which makes the dumped text a check of the
    // field order as well as of what is left out. House and hub are written as null when unset,
    // whereas empty lists, a zero site ID and a false problem disappear.
    nlohmann::ordered_json got;
    std::string want;
  } kCases[] = {
      {"empty site", EncodeJson(Site{}), R"({"house":null,"hub":null,"service":{"fireAlarm":{}}})"},
      {"site with id and problem", EncodeJson(Site{.ID = 3, .Problem = true}),
       R"({"id":3,"house":null,"hub":null,"service":{"fireAlarm":{}},"problem":true})"},
      {"client without names", EncodeJson(Client{}), "{}"},
      {"service without addr", EncodeJson(Service{.Interfaces = {"cmd.meter.get_report"}}),
       R"({"intf":["cmd.meter.get_report"],"props":{}})"},
      {"thing without devices and props", EncodeJson(Thing{.ID = 2, .RoomID = 5}),
       R"({"id":2,"brix":{"address":"","adapter_service":"","adapter_resource":"","adapter_address":""},)"
       R"("addr":"","name":"","room":5})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.dump(), c.want);
  }
}

// A site where address "/s/shared" is listed by devices 20 and 30, in that list order.
Site sharedAddressSite() {
  auto device = [](std::int64_t id, std::vector<std::string> addrs) {
    Device d{.ID = id};
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      // Services are named by position, sv0 and sv1, so device 30 holds the shared address under a
      // different name than device 20 does.
      d.Service["sv" + std::to_string(i)] = Service{.Addr = addrs[i]};
    }
    return d;
  };
  Site site;
  site.AddDevice(device(10, {"/s/a", "/s/b"}));
  site.AddDevice(device(20, {"/s/shared", "/s/c"}));
  site.AddDevice(device(30, {"/s/d", "/s/shared"}));
  return site;
}

TEST(SiteTest, FirstDeviceInListOrderOwnsAnAddress) {
  Site site = sharedAddressSite();
  const Device* owner = site.GetDeviceByServiceAddress("/s/shared");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->ID, 20);
  EXPECT_EQ(site.GetDeviceByServiceAddress("/s/missing"), nullptr);
  // A prefix of a stored address must not match; only the whole text counts.
  EXPECT_EQ(site.GetDeviceByServiceAddress("/s/sha"), nullptr);
}

TEST(SiteTest, IndexAnswersLikeTheWalkAfterEveryChange) {
  Site site = sharedAddressSite();
  ServiceAddressIndex index;
  // The list includes addresses that come and go: /s/a leaves with device 10 and returns with 40,
  // and /s/e first appears with the update.
  const std::string kAddresses[] = {"/s/a", "/s/b", "/s/c", "/s/d", "/s/shared", "/s/e", ""};
  auto expectSameAsWalk = [&](const char* step) {
    SCOPED_TRACE(step);
    index.Rebuild(site.Devices);
    for (const auto& addr : kAddresses) {
      SCOPED_TRACE(addr);
      // Pointers are compared, so both lookups must give the very same element of site.Devices, or
      // both null. An equal copy wouldn't pass. The index is rebuilt before the comparison because
      // the list has just changed.
      EXPECT_EQ(index.Find(site.Devices, addr), site.GetDeviceByServiceAddress(addr));
    }
  };
  expectSameAsWalk("initial");
  // Removing 10 moves 30 to the front, so 30 now owns the shared address.
  ASSERT_TRUE(site.RemoveWithID("device", 10).has_value());
  expectSameAsWalk("after remove");
  ASSERT_EQ(site.GetDeviceByServiceAddress("/s/shared")->ID, 30);
  // The new record for 30 lists just /s/e, so replacing the old one takes /s/d away and hands
  // /s/shared back to device 20.
  site.UpdateDevice(Device{.Service = {{"sv", Service{.Addr = "/s/e"}}}, .ID = 30});
  expectSameAsWalk("after update");
  site.AddDevice(Device{.Service = {{"sv", Service{.Addr = "/s/a"}}}, .ID = 40});
  expectSameAsWalk("after add");
}

}  // namespace
}  // namespace brix::sitebrix
