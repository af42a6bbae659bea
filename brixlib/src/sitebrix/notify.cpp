/*
 * Decodes a brix message into a Notify and applies it to a Site held in memory. BrixToNotify
 * refuses other interfaces before decoding; ApplyNotify then uses Component to pick a list and Cmd
 * to pick the change. The param is decoded into a record only for "add" and "edit", while "delete"
 * needs just the Id. A component outside the four site lists is skipped and counts as success.
 */
#include "brixlib/sitebrix/notify.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "brixlib/log.hpp"

namespace brix::sitebrix {
namespace {

// Drops the decode error, so a caller of the Get methods sees nullopt whatever the cause;
// addOrEdit calls ParamAs itself to keep that error.
template <class T>
std::optional<T> paramOrNone(const Notify& notify) {
  auto record = notify.ParamAs<T>();
  if (!record) return std::nullopt;
  return std::move(*record);
}

// "add" and "edit" of one component, through the site's own operations.
template <class T>
Result<void> addOrEdit(Site& site, const Notify& notify, void (Site::*add)(T),
                       void (Site::*update)(T)) {
  auto record = notify.ParamAs<T>();
  if (!record) return Fail(Error::Wrap(record.error(), "decode {} param err", notify.Component));
  if (notify.Cmd == "add") {
    // An "add" whose ID is already listed changes nothing and still succeeds, so a repeated
    // notification neither duplicates nor overwrites the record.
    if (site.FindIndex(notify.Component, record->ID) < 0) (site.*add)(std::move(*record));
  } else {
    (site.*update)(std::move(*record));
  }
  return {};
}

Result<void> addOrEditComponent(Site& site, const Notify& notify) {
  const std::string& c = notify.Component;
  if (c == kKindArea) return addOrEdit<Area>(site, notify, &Site::AddArea, &Site::UpdateArea);
  if (c == kKindDevice) {
    return addOrEdit<Device>(site, notify, &Site::AddDevice, &Site::UpdateDevice);
  }
  if (c == kKindThing) return addOrEdit<Thing>(site, notify, &Site::AddThing, &Site::UpdateThing);
  // Room needs no test of its own: ApplyNotify has already turned away everything but the four
  // list kinds.
  return addOrEdit<Room>(site, notify, &Site::AddRoom, &Site::UpdateRoom);
}

// The id of a "delete": a JSON number, any fraction dropped.
std::optional<std::int64_t> numericID(const Any& id) {
  // is_number_integer also holds for unsigned values, so those are left to the range check below.
  if (id.is_number_integer() && !id.is_number_unsigned()) return id.get<std::int64_t>();
  if (id.is_number_unsigned()) {
    auto v = id.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (id.is_number_float()) {
    // Truncation goes toward zero, so 7.9 gives 7 and -7.9 gives -7. The range test is written
    // negated so that NaN, which fails both comparisons, also ends as nullopt.
    double v = std::trunc(id.get<double>());
    // 2^63 is exactly representable; anything from it on does not fit.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

bool isSiteList(std::string_view component) {
  return component == kKindArea || component == kKindDevice || component == kKindThing ||
         component == kKindRoom;
}

}  // namespace

std::optional<Device> Notify::GetDevice() const { return paramOrNone<Device>(*this); }
std::optional<Thing> Notify::GetThing() const { return paramOrNone<Thing>(*this); }
std::optional<Room> Notify::GetRoom() const { return paramOrNone<Room>(*this); }
std::optional<Area> Notify::GetArea() const { return paramOrNone<Area>(*this); }

Result<Notify> BrixToNotify(const BrixMessage& msg) {
  if (msg.Interface != kNotifyInterface) return Fail("wrong brix msg type");
  Notify notify;
  if (auto r = msg.GetObjectValue(notify); !r) return Fail(r.error());
  return notify;
}

Result<void> ApplyNotify(Site& site, const Notify& notify) {
  log::Trace("Command={} & Component={}", notify.Cmd, notify.Component);
  if (!isSiteList(notify.Component)) {
    log::Trace("Component skipped");
    return {};
  }
  if (notify.Cmd == "add" || notify.Cmd == "edit") return addOrEditComponent(site, notify);
  if (notify.Cmd == "set") {
    // "set" never alters the site: for a device or a room it is accepted without effect, for an
    // area or a thing it is an error.
    if (notify.Component == kKindArea || notify.Component == kKindThing) {
      return Fail("unknown component={} set", notify.Component);
    }
    return {};
  }
  if (notify.Cmd == "delete") {
    auto id = numericID(notify.Id);
    if (!id) return Fail("notify ID type assertion error");
    if (auto r = site.RemoveWithID(notify.Component, *id); !r) {
      return Fail(Error::Wrap(r.error(), "remove with ID err"));
    }
    return {};
  }
  return Fail("unknown notify cmd={}", notify.Cmd);
}

}  // namespace brix::sitebrix
