/*
 * Turns an Address into its topic text and back. Serialize writes keyed segments in a fixed order,
 * as many as the resource type calls for. NewAddressFromString reads them by key, and order
 * matters only for "ad" relative to "sv". The two prefix functions work on the topic text alone,
 * without parsing it.
 */
#include "brixlib/address.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "brixlib/topics.hpp"

namespace brix {
namespace {

// How many of the segments pt, mt, rt, rn, ad, sv, ad a resource type writes.
std::size_t segmentCount(std::string_view resourceType) {
  // The count is how far Serialize goes along kKeys: 7 takes in the service, 5 stops after the
  // first "ad", 3 after "rt".
  if (resourceType == "dev") return 7;
  if (resourceType == "ad" || resourceType == "app" || resourceType == "cloud") return 5;
  if (resourceType == "discovery") return 3;
  // With any other type Serialize writes no segment, only the prefix and its slash if there is
  // one.
  return 0;
}

bool isWildcard(std::string_view value) { return value == "+" || value == "#"; }

// The pieces of a segment split on ":", rendered as a list: "[ad 1 2]" for "ad:1:2". Joining the
// pieces with spaces is the segment with every colon turned into a space.
std::string piecesText(std::string_view segment) {
  std::string out;
  out.reserve(segment.size() + 2);
  out += '[';
  for (char c : segment) out += c == ':' ? ' ' : c;
  out += ']';
  return out;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace

// Not const: an empty PayloadType becomes "j1" in the object itself, not just in the text.
std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  static constexpr std::array<std::string_view, 7> kKeys = {"pt", "mt", "rt", "rn",
                                                            "ad", "sv", "ad"};
  const std::array<const std::string*, 7> values = {&PayloadType,   &MsgType,         &ResourceType,
                                                    &ResourceName,  &ResourceAddress, &ServiceName,
                                                    &ServiceAddress};
  const std::size_t count = segmentCount(ResourceType);

  std::size_t size = GlobalPrefix.size() + 1;
  for (std::size_t i = 0; i < count; ++i) size += values[i]->size() + 4;
  std::string out;
  out.reserve(size);

  if (!GlobalPrefix.empty()) out.append(GlobalPrefix).append("/");
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    // An MQTT wildcard must fill a whole level, so it is written bare: "+" rather than "mt:+".
    if (!isWildcard(*values[i])) out.append(kKeys[i]).append(":");
    out += *values[i];
  }
  return out;
}

Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  TopicLevels segments(topic);
  std::string_view segment;
  bool first = true;
  while (segments.Next(segment)) {
    const auto colon = segment.find(':');
    // Cleared before the round can end, so only the first segment may lack a colon: "x/pt:j1" gets
    // the prefix x, "x/y/pt:j1" fails at y.
    const bool isFirst = std::exchange(first, false);
    if (colon == std::string_view::npos && isFirst) {
      addr.GlobalPrefix = segment;
      continue;
    }
    if (colon == std::string_view::npos || segment.find(':', colon + 1) != std::string_view::npos) {
      return Fail("invalid address format key={}", piecesText(segment));
    }
    const auto key = segment.substr(0, colon);
    const auto value = segment.substr(colon + 1);
    if (key == "pt") {
      addr.PayloadType = value;
    } else if (key == "mt") {
      addr.MsgType = value;
    } else if (key == "rt") {
      addr.ResourceType = value;
    } else if (key == "rn") {
      addr.ResourceName = value;
    } else if (key == "sv") {
      // A non-empty name makes each later "ad" the service's: "ad:1/sv:x/ad:2" gives the resource
      // 1 and the service 2.
      addr.ServiceName = value;
    } else if (key == "ad") {
      (addr.ServiceName.empty() ? addr.ResourceAddress : addr.ServiceAddress) = value;
    }
  }
  // Unknown keys are skipped and none is required, so fields may come back empty.
  return addr;
}

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic) {
  if (topic.starts_with('/')) return concat(prefix, topic);
  // Only the test trims: a prefix that is not blank is joined with its own spaces kept.
  if (!TrimSpace(prefix).empty()) return concat(prefix, "/", topic);
  return std::string(topic);
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
  // "pt:" cannot span a "/", so the first segment containing it is the one around the first hit.
  const auto hit = topic.find("pt:");
  if (hit == std::string_view::npos) return {};
  // "a/b/pt:j1/mt:x" splits into "a/b" and "pt:j1/mt:x".
  const auto slash = topic.rfind('/', hit);
  if (slash == std::string_view::npos) return {std::string(), std::string(topic)};
  return {std::string(topic.substr(0, slash)), std::string(topic.substr(slash + 1))};
}

}  // namespace brix
