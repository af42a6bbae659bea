// The hub core service's model of the installation: devices with their services, things,
// rooms, areas and more, with the JSON keys the service uses on the wire, and the operations that
// find, add, replace and remove entries of the cached lists.
//
// Records are plain values decoded with the shared object decoder: a missing key leaves the
// field at its zero value, an optional field is absent for a missing key or a JSON null, and
// unknown keys are ignored. `Any` fields hold whatever JSON value arrived. The omission options
// matter only when a record is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "brixlib/error.hpp"
#include "brixlib/object_decoder.hpp"
#include "brixlib/time_text.hpp"

namespace brix::sitebrix {

using Any = nlohmann::ordered_json;
using AnyMap = std::map<std::string, Any>;

inline constexpr auto kOmitEmpty = FieldOption::OmitEmpty;

// Names given by the user.
struct Client {
  std::optional<std::string> Name;
  std::optional<std::string> OpenStateType;

  static constexpr auto JsonFields() {
    return std::tuple{Field("name", &Client::Name, kOmitEmpty),
                      Field("openStateType", &Client::OpenStateType, kOmitEmpty)};
  }
  bool operator==(const Client&) const = default;
};

// How a device is reached on the bus.
struct Brix {
  std::string Adapter;
  std::string Address;
  std::string AdapterResource;
  std::string AdapterAddress;
  std::string Group;

  static constexpr auto JsonFields() {
    return std::tuple{Field("adapter", &Brix::Adapter), Field("address", &Brix::Address),
                      Field("adapter_resource", &Brix::AdapterResource),
                      Field("adapter_address", &Brix::AdapterAddress),
                      Field("group", &Brix::Group)};
  }
  bool operator==(const Brix&) const = default;
};

// One service of a device.
struct Service {
  std::string Addr;  // /rt:dev/rn:<adapter>/ad:<address>/sv:<service>/ad:<service address>
  bool Enabled = false;
  std::vector<std::string> Interfaces;
  AnyMap Props;

  static constexpr auto JsonFields() {
    return std::tuple{Field("addr", &Service::Addr, kOmitEmpty),
                      Field("enabled", &Service::Enabled, kOmitEmpty),
                      Field("intf", &Service::Interfaces), Field("props", &Service::Props)};
  }
  bool operator==(const Service&) const = default;
};

struct Device {
  sitebrix::Brix Brix;
  sitebrix::Client Client;
  std::optional<std::string> Functionality;
  std::map<std::string, sitebrix::Service> Service;  // by service name
  std::int64_t ID = 0;
  bool Lrn = false;
  std::string Model;
  std::string ModelAlias;
  AnyMap Param;
  bool Problem = false;
  std::optional<std::int64_t> Room;  // the room the device is in
  AnyMap Changes;
  std::optional<std::int64_t> ThingID;  // the thing the device belongs to
  AnyMap Type;  // "type" and "subtype" give the device type

  static constexpr auto JsonFields() {
    return std::tuple{Field("brix", &Device::Brix),
                      Field("client", &Device::Client),
                      Field("functionality", &Device::Functionality),
                      Field("services", &Device::Service),
                      Field("id", &Device::ID),
                      Field("lrn", &Device::Lrn),
                      Field("model", &Device::Model),
                      Field("modelAlias", &Device::ModelAlias),
                      Field("param", &Device::Param),
                      Field("problem", &Device::Problem),
                      Field("room", &Device::Room),
                      Field("changes", &Device::Changes),
                      Field("thing", &Device::ThingID),
                      Field("type", &Device::Type)};
  }
  bool operator==(const Device&) const = default;
};

struct ThingBrix {
  std::string Address;
  std::string AdapterService;
  std::string AdapterResource;
  std::string AdapterAddress;

  static constexpr auto JsonFields() {
    return std::tuple{Field("address", &ThingBrix::Address),
                      Field("adapter_service", &ThingBrix::AdapterService),
                      Field("adapter_resource", &ThingBrix::AdapterResource),
                      Field("adapter_address", &ThingBrix::AdapterAddress)};
  }
  bool operator==(const ThingBrix&) const = default;
};

struct Thing {
  std::int64_t ID = 0;
  ThingBrix Brix;
  std::string Address;
  std::string Name;
  std::vector<std::int64_t> Devices;
  AnyMap Props;
  std::int64_t RoomID = 0;

  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Thing::ID),           Field("brix", &Thing::Brix),
                      Field("addr", &Thing::Address),    Field("name", &Thing::Name),
                      Field("devices", &Thing::Devices, kOmitEmpty),
                      Field("props", &Thing::Props, kOmitEmpty), Field("room", &Thing::RoomID)};
  }
  bool operator==(const Thing&) const = default;
};

struct RoomHeating {
  double Desired = 0;
  double Target = 0;
  bool Thermostat = false;
  bool Actuator = false;
  std::string Power;

  static constexpr auto JsonFields() {
    return std::tuple{Field("desired", &RoomHeating::Desired),
                      Field("target", &RoomHeating::Target),
                      Field("thermostat", &RoomHeating::Thermostat),
                      Field("actuator", &RoomHeating::Actuator),
                      Field("power", &RoomHeating::Power)};
  }
  bool operator==(const RoomHeating&) const = default;
};

struct RoomParams {
  RoomHeating Heating;
  Any Lighting;
  Any Security;
  std::vector<std::string> Sensors;
  Any Shading;
  Any Triggers;

  static constexpr auto JsonFields() {
    return std::tuple{Field("heating", &RoomParams::Heating),
                      Field("lighting", &RoomParams::Lighting),
                      Field("security", &RoomParams::Security),
                      Field("sensors", &RoomParams::Sensors),
                      Field("shading", &RoomParams::Shading),
                      Field("triggers", &RoomParams::Triggers)};
  }
  bool operator==(const RoomParams&) const = default;
};

struct Room {
  std::string Alias;
  std::int64_t ID = 0;
  RoomParams Param;
  sitebrix::Client Client;
  std::optional<std::string> Type;
  std::optional<std::int64_t> Area;
  bool Outside = false;

  static constexpr auto JsonFields() {
    return std::tuple{Field("alias", &Room::Alias),   Field("id", &Room::ID),
                      Field("param", &Room::Param),   Field("client", &Room::Client),
                      Field("type", &Room::Type),     Field("area", &Room::Area),
                      Field("outside", &Room::Outside)};
  }
  bool operator==(const Room&) const = default;
};

struct House {
  Any Learning;
  std::string Mode;
  TimePoint Time{};

  static constexpr auto JsonFields() {
    return std::tuple{Field("learning", &House::Learning), Field("mode", &House::Mode),
                      Field("time", &House::Time)};
  }
  bool operator==(const House&) const = default;
};

struct HubMode {
  std::string Current;
  std::string Previous;

  static constexpr auto JsonFields() {
    return std::tuple{Field("current", &HubMode::Current), Field("prev", &HubMode::Previous)};
  }
  bool operator==(const HubMode&) const = default;
};

struct Hub {
  HubMode Mode;

  static constexpr auto JsonFields() { return std::tuple{Field("mode", &Hub::Mode)}; }
  bool operator==(const Hub&) const = default;
};

struct AreaProps {
  std::string HNumber;
  std::string TransNr;

  static constexpr auto JsonFields() {
    return std::tuple{Field("hNumber", &AreaProps::HNumber), Field("transNr", &AreaProps::TransNr)};
  }
  bool operator==(const AreaProps&) const = default;
};

struct Area {
  std::int64_t ID = 0;
  std::string Name;
  std::string Type;
  AreaProps Props;

  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Area::ID), Field("name", &Area::Name),
                      Field("type", &Area::Type), Field("props", &Area::Props)};
  }
  bool operator==(const Area&) const = default;
};

using ActionDevice = AnyMap;
using ActionRoom = AnyMap;

struct ShortcutAction {
  std::map<std::int64_t, ActionDevice> Device;  // by device id, written as an object key
  std::map<std::int64_t, ActionRoom> Room;      // by room id

  static constexpr auto JsonFields() {
    return std::tuple{Field("device", &ShortcutAction::Device),
                      Field("room", &ShortcutAction::Room)};
  }
  bool operator==(const ShortcutAction&) const = default;
};

struct Shortcut {
  std::int64_t ID = 0;
  sitebrix::Client Client;
  ShortcutAction Action;

  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Shortcut::ID), Field("client", &Shortcut::Client),
                      Field("action", &Shortcut::Action)};
  }
  bool operator==(const Shortcut&) const = default;
};

struct ZentServices {
  AnyMap FireAlarm;

  static constexpr auto JsonFields() {
    return std::tuple{Field("fireAlarm", &ZentServices::FireAlarm)};
  }
  bool operator==(const ZentServices&) const = default;
};

struct ModeAction {
  ActionDevice Device;
  ActionRoom Room;

  static constexpr auto JsonFields() {
    return std::tuple{Field("device", &ModeAction::Device), Field("room", &ModeAction::Room)};
  }
  bool operator==(const ModeAction&) const = default;
};

struct Mode {
  std::string Id;
  ModeAction Action;

  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Mode::Id), Field("action", &Mode::Action)};
  }
  bool operator==(const Mode&) const = default;
};

struct TimerAction {
  std::string Type;
  std::int64_t Shortcut = 0;
  std::string Mode;
  ShortcutAction Action;

  static constexpr auto JsonFields() {
    return std::tuple{Field("type", &TimerAction::Type), Field("shortcut", &TimerAction::Shortcut),
                      Field("mode", &TimerAction::Mode), Field("action", &TimerAction::Action)};
  }
  bool operator==(const TimerAction&) const = default;
};

// A timer carries the keys of its action at the top level of its JSON object.
struct Timer : TimerAction {
  sitebrix::Client Client;
  bool Enabled = false;
  AnyMap Time;
  std::int64_t ID = 0;

  static constexpr auto JsonFields() {
    return std::tuple_cat(TimerAction::JsonFields(),
                          std::tuple{Field("client", &Timer::Client),
                                     Field("enabled", &Timer::Enabled), Field("time", &Timer::Time),
                                     Field("id", &Timer::ID)});
  }
  bool operator==(const Timer&) const = default;
};

// The list kinds that can be found, added, replaced and removed by id.
inline constexpr std::string_view kKindArea = "area";
inline constexpr std::string_view kKindDevice = "device";
inline constexpr std::string_view kKindThing = "thing";
inline constexpr std::string_view kKindRoom = "room";

struct Site {
  std::int64_t ID = 0;
  std::vector<Device> Devices;
  std::vector<Thing> Things;
  std::vector<Room> Rooms;
  std::optional<sitebrix::House> House;
  std::optional<sitebrix::Hub> Hub;
  std::vector<Area> Areas;
  std::vector<Shortcut> Shortcuts;
  ZentServices Services;
  std::vector<Mode> Modes;
  std::vector<Timer> Timers;
  bool Problem = false;

  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Site::ID, kOmitEmpty),
                      Field("device", &Site::Devices, kOmitEmpty),
                      Field("thing", &Site::Things, kOmitEmpty),
                      Field("room", &Site::Rooms, kOmitEmpty),
                      Field("house", &Site::House),
                      Field("hub", &Site::Hub),
                      Field("area", &Site::Areas, kOmitEmpty),
                      Field("shortcut", &Site::Shortcuts, kOmitEmpty),
                      Field("service", &Site::Services),
                      Field("mode", &Site::Modes, kOmitEmpty),
                      Field("timer", &Site::Timers, kOmitEmpty),
                      Field("problem", &Site::Problem, kOmitEmpty)};
  }
  bool operator==(const Site&) const = default;

  // Position of the first entry of the kind's list ("area", "device", "thing", "room") with that
  // id; -1 when there is none or for any other kind.
  int FindIndex(std::string_view kind, std::int64_t id) const;

  void AddArea(Area area);
  void AddDevice(Device device);
  void AddThing(Thing thing);
  void AddRoom(Room room);

  // Replace the entry with the same id in place, or append the record when there is none.
  void UpdateArea(Area area);
  void UpdateDevice(Device device);
  void UpdateThing(Thing thing);
  void UpdateRoom(Room room);

  // Removes the entry with that id by moving the last entry into its place, so the order of the
  // others is not kept. Fails with "RemoveWithID: Device ID:<id> not found" (Area, Thing, Room
  // alike) or "RemoveWithID: <kind> does not support removal".
  [[nodiscard]] Result<void> RemoveWithID(std::string_view kind, std::int64_t id);

  // The first device in list order with a service whose Addr equals `address`; nullptr if none.
  // The pointer is valid until the device list changes.
  const Device* GetDeviceByServiceAddress(std::string_view address) const;
};

// Service address -> the first device in list order that lists it: the answer of
// Site::GetDeviceByServiceAddress without walking every device. Rebuild it whenever the device
// list changes; not thread-safe, it is guarded by whatever guards the devices.
class ServiceAddressIndex {
 public:
  void Rebuild(const std::vector<Device>& devices);
  // The indexed device of `devices`, which must be the list the index was last built from.
  const Device* Find(const std::vector<Device>& devices, std::string_view address) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> positions_;
};

}  // namespace brix::sitebrix
