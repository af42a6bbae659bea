/*
 * Decodes a response message and builds a whole Site from it. BrixToResponse checks the interface
 * and fills a Response; SiteFromResponse then calls the getters, which decode one named member of
 * ParamRaw each. A member that is missing, null or undecodable becomes an empty value without an
 * error, so one bad member does not stop the others from loading.
 */
#include "brixlib/sitebrix/response.hpp"

namespace brix::sitebrix {
namespace {

// The decoded member `name` of "param"; nullopt when it is missing or cannot be decoded.
template <class T>
std::optional<T> component(const AnyMap& param, const std::string& name) {
  auto it = param.find(name);
  if (it == param.end() || it->second.is_null()) return std::nullopt;
  // Decoding into a local means a half-filled value is discarded on failure instead of reaching
  // the caller.
  T value{};
  if (!DecodeJsonValue(it->second, value)) return std::nullopt;
  return value;
}

}  // namespace

// Every call decodes the member again and returns a new vector, so keep the result rather than
// calling this in a loop. The other getters work the same way.
std::vector<Device> Response::GetDevices() const {
  return component<std::vector<Device>>(ParamRaw, "device").value_or(std::vector<Device>{});
}
std::vector<Thing> Response::GetThings() const {
  return component<std::vector<Thing>>(ParamRaw, "thing").value_or(std::vector<Thing>{});
}
std::vector<Room> Response::GetRooms() const {
  return component<std::vector<Room>>(ParamRaw, "room").value_or(std::vector<Room>{});
}
std::vector<Area> Response::GetAreas() const {
  return component<std::vector<Area>>(ParamRaw, "area").value_or(std::vector<Area>{});
}
std::vector<Shortcut> Response::GetShortcuts() const {
  return component<std::vector<Shortcut>>(ParamRaw, "shortcut").value_or(std::vector<Shortcut>{});
}
std::vector<Mode> Response::GetModes() const {
  return component<std::vector<Mode>>(ParamRaw, "mode").value_or(std::vector<Mode>{});
}
std::vector<Timer> Response::GetTimers() const {
  return component<std::vector<Timer>>(ParamRaw, "timer").value_or(std::vector<Timer>{});
}
std::optional<House> Response::GetHouse() const { return component<House>(ParamRaw, "house"); }
ZentServices Response::GetZentServices() const {
  return component<ZentServices>(ParamRaw, "service").value_or(ZentServices{});
}

Result<Response> BrixToResponse(const BrixMessage& msg) {
  // Checked before decoding, so a message of another kind is reported by its interface and not as
  // a decode error.
  if (msg.Interface != kResponseInterface) return Fail("wrong brix msg type={}", msg.Interface);
  Response response;
  if (auto r = msg.GetObjectValue(response); !r) return Fail(r.error());
  return response;
}

Site SiteFromResponse(const Response& response) {
  Site site;
  site.Devices = response.GetDevices();
  site.Things = response.GetThings();
  site.Rooms = response.GetRooms();
  site.Areas = response.GetAreas();
  site.Shortcuts = response.GetShortcuts();
  site.Modes = response.GetModes();
  site.Timers = response.GetTimers();
  site.House = response.GetHouse();
  site.Services = response.GetZentServices();
  return site;
}

}  // namespace brix::sitebrix
