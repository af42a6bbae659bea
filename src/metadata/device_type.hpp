// The device type the pipeline tags points with, composed from a device's "type" object.
#pragma once

#include <string>

#include "brixlib/error.hpp"
#include "brixlib/sitebrix/site.hpp"

namespace skelmor::metadata {

// "type" alone, or "type.subtype" when the object has a text "subtype" (an empty subtype leaves
// a lone point); "none" when "type" is null. Fails with "unknown type" without a "type" member,
// "empty device type" for an empty one, and "type=<kind> is not string\n\tdev=<device JSON>"
// (or "subtype=...") when the member is another kind of JSON value.
[[nodiscard]] brix::Result<std::string> ComposeDeviceType(const brix::sitebrix::Device& device);

}  // namespace skelmor::metadata
