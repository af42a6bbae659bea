/*
 * ComposeDeviceType joins a device's JSON type and subtype with a dot, and these cases fix what
 * happens when either is absent, null, empty or of another kind. A null subtype counts as absent,
 * while an empty one still adds the dot and gives "meter.". A null type gives "none" whatever the
 * subtype, but a missing type is an error.
 */
#include "metadata/device_type.hpp"

#include <gtest/gtest.h>

namespace skelmor::metadata {
namespace {

using brix::sitebrix::Device;

TEST(DeviceTypeTest, ComposesTypeAndSubtype) {
  const struct {
    const char* typeObject;
    std::string want;  // the type, or the error text
    bool ok;
  } kCases[] = {
      {R"({"type":"meter","subtype":"main_elec"})", "meter.main_elec", true},
      {R"({"type":"chargepoint"})", "chargepoint", true},
      {R"({"type":"chargepoint","subtype":null})", "chargepoint", true},
      {R"({"type":null,"subtype":"main_elec"})", "none", true},
      {R"({"type":"meter","subtype":""})", "meter.", true},
      {R"({"type":""})", "empty device type", false},
      {R"({"subtype":"main_elec"})", "unknown type", false},
      {R"({})", "unknown type", false},
      {R"({"type":7})", "type=number is not string\n\tdev=", false},
      {R"({"type":"meter","subtype":["a"]})", "subtype=array is not string\n\tdev=", false},
      {R"({"type":"meter","subtype":true})", "subtype=boolean is not string\n\tdev=", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typeObject);
    Device device{.ID = 17};
    ASSERT_TRUE(brix::DecodeJson(c.typeObject, device.Type).has_value());
    auto type = ComposeDeviceType(device);
    // This must stop the case on a mismatch, because the lines below read either the value or the
    // error and only one of them exists.
    ASSERT_EQ(type.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*type, c.want);
    } else if (c.want.ends_with("dev=")) {
      // The device follows as its JSON.
      EXPECT_EQ(type.error().Text(), c.want + brix::EncodeJson(device).dump());
    } else {
      EXPECT_EQ(type.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace skelmor::metadata
