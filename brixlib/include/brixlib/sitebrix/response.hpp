// The site registry's get request and its response.
//
// A response carries each requested component of the site model as raw JSON under "param"; the
// getters decode one component each, so a component that is missing or malformed costs only
// itself. Plain values; safe to read from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/sitebrix/site.hpp"

namespace brix::sitebrix {

inline constexpr std::string_view kRequestInterface = "cmd.pd7.request";
inline constexpr std::string_view kResponseInterface = "evt.pd7.response";

struct RequestParam {
  std::int64_t Id = 0;
  std::vector<std::string> Components;

  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &RequestParam::Id, kOmitEmpty),
                      Field("components", &RequestParam::Components, kOmitEmpty)};
  }
  bool operator==(const RequestParam&) const = default;
};

struct Request {
  std::string Cmd;
  Any Component;  // written even when null
  std::optional<RequestParam> Param;
  Any RequestID;
  Any Id;

  static constexpr auto JsonFields() {
    return std::tuple{Field("cmd", &Request::Cmd), Field("component", &Request::Component),
                      Field("param", &Request::Param, kOmitEmpty),
                      Field("requestId", &Request::RequestID, kOmitEmpty),
                      Field("id", &Request::Id, kOmitEmpty)};
  }
  bool operator==(const Request&) const = default;
};

struct Response {
  Any Errors;
  std::string Cmd;
  AnyMap ParamRaw;  // component name -> that component's raw JSON
  Any RequestID;
  bool Success = false;
  Any Id;

  static constexpr auto JsonFields() {
    return std::tuple{Field("errors", &Response::Errors), Field("cmd", &Response::Cmd),
                      Field("param", &Response::ParamRaw),
                      Field("requestId", &Response::RequestID),
                      Field("success", &Response::Success), Field("id", &Response::Id)};
  }
  bool operator==(const Response&) const = default;

  // Each getter decodes the member of "param" with the component's name ("device", "thing",
  // "room", "area", "shortcut", "mode", "timer", "house", "service"); a member that is missing
  // or cannot be decoded gives an empty list, an absent house or empty services.
  std::vector<Device> GetDevices() const;
  std::vector<Thing> GetThings() const;
  std::vector<Room> GetRooms() const;
  std::vector<Area> GetAreas() const;
  std::vector<Shortcut> GetShortcuts() const;
  std::vector<Mode> GetModes() const;
  std::vector<Timer> GetTimers() const;
  std::optional<House> GetHouse() const;
  ZentServices GetZentServices() const;
};

// Reads the Response of an "evt.pd7.response" message. Fails with "wrong brix msg type=<type>"
// for any other interface, or with the decoder's error.
[[nodiscard]] Result<Response> BrixToResponse(const BrixMessage& msg);

// The site the response describes. ID, Hub and Problem stay unset; "success" and "errors" are
// not looked at.
Site SiteFromResponse(const Response& response);

}  // namespace brix::sitebrix
