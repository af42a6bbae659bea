// Change notifications of the site registry, and how one changes a site model.
//
// The hub core service publishes one notification per change ("add", "edit", "set", "delete"
// of a "device", "thing", "room", "area", ...) with the changed record under "param" and its id
// under "id". Plain values and pure functions; the caller guards the site it changes.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/sitebrix/site.hpp"

namespace brix::sitebrix {

inline constexpr std::string_view kNotifyInterface = "evt.pd7.notify";

struct Notify {
  Any Errors;
  std::string Cmd;        // "add", "edit", "set", "delete", ...
  std::string Component;  // "device", "thing", "room", "area", ...
  Any ParamRaw;           // the changed record
  Any ChangesRaw;         // not used here
  bool Success = false;
  Any Id;  // the changed record's id

  static constexpr auto JsonFields() {
    return std::tuple{Field("errors", &Notify::Errors),     Field("cmd", &Notify::Cmd),
                      Field("component", &Notify::Component), Field("param", &Notify::ParamRaw),
                      Field("changes", &Notify::ChangesRaw), Field("success", &Notify::Success),
                      Field("id", &Notify::Id)};
  }
  bool operator==(const Notify&) const = default;

  // "param" decoded as a record of type T.
  template <class T>
  [[nodiscard]] Result<T> ParamAs() const {
    T record{};
    if (auto r = DecodeJsonValue(ParamRaw, record); !r) return Fail(r.error());
    return record;
  }

  // The changed record, or none when "param" cannot be read as one.
  std::optional<Device> GetDevice() const;
  std::optional<Thing> GetThing() const;
  std::optional<Room> GetRoom() const;
  std::optional<Area> GetArea() const;
};

// Reads the Notify of an "evt.pd7.notify" message. Fails with "wrong brix msg type" for any
// other interface, or with the decoder's error.
[[nodiscard]] Result<Notify> BrixToNotify(const BrixMessage& msg);

// Applies one notification to `site`:
//   add    append the record unless an entry with its id exists (then nothing changes)
//   edit   replace the entry with the record's id, or append it
//   set    nothing for "device" and "room"; "unknown component=<c> set" for "area", "thing"
//   delete remove the entry whose id is the JSON number "id" (a fraction is dropped);
//          "notify ID type assertion error" for any other "id", "remove with ID err: <cause>"
//          when the removal fails
// Any other command fails with "unknown notify cmd=<cmd>". Components other than "area",
// "device", "thing" and "room" are skipped without error. A failed notification changes nothing.
[[nodiscard]] Result<void> ApplyNotify(Site& site, const Notify& notify);

}  // namespace brix::sitebrix
