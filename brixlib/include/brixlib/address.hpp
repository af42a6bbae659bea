// The parsed form of a BRIX topic and its text form.
//
// A topic is a list of "/"-separated segments, each a two-letter key, a colon and a value:
//   pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0
// optionally preceded by a global prefix segment without a colon ("site1/pt:j1/..."). A value
// that is a bare "+" or "#" stands for an MQTT wildcard level when the topic is a route.
//
// Everything here is a plain value or a pure function; safe from any thread as long as one
// Address is not written by two threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "brixlib/error.hpp"

namespace brix {

struct Address {
  std::string GlobalPrefix;     // leading segment without a colon; empty by default
  std::string PayloadType;      // pt: "j1" (JSON) or "j1c1" (gzip-compressed JSON)
  std::string MsgType;          // mt: "evt", "cmd", "rsp"
  std::string ResourceType;     // rt: "dev", "ad", "app", "cloud", "discovery"
  std::string ResourceName;     // rn
  std::string ResourceAddress;  // the first ad
  std::string ServiceName;      // sv
  std::string ServiceAddress;   // the ad that follows sv

  // The topic text. Fills an empty PayloadType with "j1" first, so the address itself changes.
  // Which segments are written depends on ResourceType: "dev" writes all seven, "ad", "app" and
  // "cloud" the first five (up to the resource address), "discovery" pt/mt/rt; any other type
  // writes none, leaving an empty text (or the prefix and "/"). A value of exactly "+" or "#"
  // is written as the bare wildcard; an empty value still writes "key:". Never fails.
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

// Parses a topic. The first segment is the GlobalPrefix when it has no colon; every other
// segment must be "key:value" with exactly one colon, else the parse fails with
// "invalid address format key=[<the segment's pieces, space separated>]". Keys other than
// pt/mt/rt/rn/sv/ad are ignored; a repeated key overwrites; "ad" fills ServiceAddress once
// ServiceName is non-empty, else ResourceAddress. No field is required: "" parses to an empty
// address.
[[nodiscard]] Result<Address> NewAddressFromString(std::string_view topic);

// The topic with the prefix in front: prefix + topic when the topic starts with "/"; otherwise
// prefix + "/" + topic when the prefix is not blank; otherwise the topic unchanged.
std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic);

// Splits a topic at the first segment that contains "pt:" anywhere: returns (the segments before
// it, joined by "/"; the rest from that segment on). Two empty texts when no segment has "pt:".
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

}  // namespace brix
