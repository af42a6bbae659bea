/*
 * Builds one dotted text from a device's type object, settling "type" completely before looking at
 * "subtype", so a faulty "type" is the error reported when both are faulty.
 */
#include "metadata/device_type.hpp"

namespace skelmor::metadata {
namespace {

brix::Error notString(std::string_view member, const brix::sitebrix::Any& value,
                      const brix::sitebrix::Device& device) {
  return brix::Error::New("{}={} is not string\n\tdev={}", member, value.type_name(),
                          brix::EncodeJson(device).dump());
}

}  // namespace

brix::Result<std::string> ComposeDeviceType(const brix::sitebrix::Device& device) {
  auto type = device.Type.find("type");
  if (type == device.Type.end()) return brix::Fail("unknown type");
  // Null has to be caught before the string check, which would reject it; a subtype beside it is
  // ignored.
  if (type->second.is_null()) return "none";
  if (!type->second.is_string()) return brix::Fail(notString("type", type->second, device));
  const auto& typeText = type->second.get_ref<const std::string&>();
  if (typeText.empty()) return brix::Fail("empty device type");

  auto subtype = device.Type.find("subtype");
  if (subtype == device.Type.end() || subtype->second.is_null()) return typeText;
  if (!subtype->second.is_string()) {
    return brix::Fail(notString("subtype", subtype->second, device));
  }
  // "meter" with "main_elec" gives "meter.main_elec", and with an empty subtype "meter.".
  return typeText + "." + subtype->second.get_ref<const std::string&>();
}

}  // namespace skelmor::metadata
