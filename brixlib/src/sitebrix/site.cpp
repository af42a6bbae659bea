/*
 * Keeps a site's components in vectors and finds, adds, replaces and removes them by ID. FindIndex
 * and RemoveWithID choose the vector from a kind string, and the templates do the work with a
 * linear search. ServiceAddressIndex stores positions in a device list, not devices, so it must be
 * rebuilt whenever that list changes.
 */
#include "brixlib/sitebrix/site.hpp"

#include <utility>

namespace brix::sitebrix {
namespace {

// Returns the first match, or -1 when the ID is absent; the position holds only until the list is
// next changed.
template <class T>
int findIn(const std::vector<T>& list, std::int64_t id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// Replaces the record with the same ID in place, or appends it when there is none, so an "edit"
// for an unknown ID adds the record.
template <class T>
void updateIn(std::vector<T>& list, T record) {
  int i = findIn(list, record.ID);
  if (i < 0) {
    list.push_back(std::move(record));
  } else {
    list[static_cast<std::size_t>(i)] = std::move(record);
  }
}

// Fills the gap with the last element instead of shifting the rest, so order is not kept: removing
// ID 2 from 1, 2, 3, 4 leaves 1, 4, 3.
template <class T>
Result<void> removeIn(std::vector<T>& list, std::int64_t id, std::string_view label) {
  int i = findIn(list, id);
  if (i < 0) return Fail("RemoveWithID: {} ID:{} not found", label, id);
  auto pos = static_cast<std::size_t>(i);
  // The test avoids moving the last element onto itself.
  if (pos != list.size() - 1) list[pos] = std::move(list.back());
  list.pop_back();
  return {};
}

}  // namespace

int Site::FindIndex(std::string_view kind, std::int64_t id) const {
  if (kind == kKindArea) return findIn(Areas, id);
  if (kind == kKindDevice) return findIn(Devices, id);
  if (kind == kKindThing) return findIn(Things, id);
  if (kind == kKindRoom) return findIn(Rooms, id);
  return -1;
}

// The Add methods append without looking for a duplicate ID; addOrEdit calls FindIndex first for
// that reason.
void Site::AddArea(Area area) { Areas.push_back(std::move(area)); }
void Site::AddDevice(Device device) { Devices.push_back(std::move(device)); }
void Site::AddThing(Thing thing) { Things.push_back(std::move(thing)); }
void Site::AddRoom(Room room) { Rooms.push_back(std::move(room)); }

void Site::UpdateArea(Area area) { updateIn(Areas, std::move(area)); }
void Site::UpdateDevice(Device device) { updateIn(Devices, std::move(device)); }
void Site::UpdateThing(Thing thing) { updateIn(Things, std::move(thing)); }
void Site::UpdateRoom(Room room) { updateIn(Rooms, std::move(room)); }

Result<void> Site::RemoveWithID(std::string_view kind, std::int64_t id) {
  if (kind == kKindArea) return removeIn(Areas, id, "Area");
  if (kind == kKindDevice) return removeIn(Devices, id, "Device");
  if (kind == kKindThing) return removeIn(Things, id, "Thing");
  if (kind == kKindRoom) return removeIn(Rooms, id, "Room");
  return Fail("RemoveWithID: {} does not support removal", kind);
}

// Searches every service of each device in list order. The pointer refers into Devices and is
// invalid once that vector reallocates or the element is moved.
const Device* Site::GetDeviceByServiceAddress(std::string_view address) const {
  for (const Device& device : Devices) {
    for (const auto& [name, service] : device.Service) {
      if (service.Addr == address) return &device;
    }
  }
  return nullptr;
}

void ServiceAddressIndex::Rebuild(const std::vector<Device>& devices) {
  positions_.clear();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    for (const auto& [name, service] : devices[i].Service) {
      // emplace keeps an earlier device's entry: the first device in list order wins.
      positions_.emplace(service.Addr, i);
    }
  }
}

// Pass the same list that Rebuild saw. The bounds check only catches positions past the end; after
// a removal, a position still in range may belong to another device.
const Device* ServiceAddressIndex::Find(const std::vector<Device>& devices,
                                        std::string_view address) const {
  auto it = positions_.find(address);
  if (it == positions_.end() || it->second >= devices.size()) return nullptr;
  return &devices[it->second];
}

}  // namespace brix::sitebrix
