// The "object" requests of skelmorctl as the service receives them: built from a command line,
// made into the command message, sent as bytes, decoded by the service's message decoder and
// read into the service's request record.
#include <gtest/gtest.h>

#include "admin_client.hpp"
#include "api/protocol/requests.hpp"
#include "commands.hpp"
#include "data_points_request.hpp"
#include "energy_request.hpp"
#include "reply_views.hpp"
#include "utc_zone.hpp"

namespace skelmor::ctl {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T10:00:00.250Z
const brix::TimePoint kSendTime = brix::TimePoint(1797328800s) + 250ms;

// The command message skelmorctl builds for `args`, with the interface it sends it under.
std::expected<brix::BrixMessagePtr, std::string> commandFor(const std::vector<std::string>& args) {
  std::map<std::string, std::vector<FlagSpec>, std::less<>> flags;
  for (const auto& command : Commands()) flags[std::string(command.name)] = command.flags;
  auto line = ParseCommandLine(args, flags);
  if (!line) return std::unexpected(line.error().Text());
  if (line->command == "energy-peaks") {
    auto request = BuildEnergyPeaksRequest(*line, kSendTime);
    if (!request) return std::unexpected(request.error().text);
    return NewCommand(api::kCmdGetEnergyPeaks, *request);
  }
  if (line->command == "missing") {
    auto request = BuildEnergyRequest(*line, kSendTime);
    if (!request) return std::unexpected(request.error().text);
    return NewCommand(api::kCmdGetMissingMeasurements, *request);
  }
  auto request = BuildDataPointsRequest(*line, kSendTime);
  if (!request) return std::unexpected(request.error().text);
  return NewCommand(api::kCmdGetDataPoints, request->value);
}

// The received message's value read into the command's request record as the service reads it,
// written out again so that the whole record shows in one comparison.
template <class Record>
std::expected<Json, std::string> serviceRecord(const brix::BrixMessage& received) {
  Record record;
  if (auto decoded = received.GetObjectValue(record); !decoded) {
    return std::unexpected(decoded.error().Text());
  }
  return brix::EncodeJson(record);
}

std::expected<Json, std::string> serviceRecordFor(const brix::BrixMessage& received) {
  if (received.Interface == api::kCmdGetEnergyPeaks) {
    return serviceRecord<api::CmdGetEnergyPeaks>(received);
  }
  if (received.Interface == api::kCmdGetMissingMeasurements) {
    return serviceRecord<api::CmdGetMissingMeasurements>(received);
  }
  return serviceRecord<api::GetDataPointsRequest>(received);
}

TEST(RequestRoundTripTest, TheServiceReadsTheRecordThatSkelmorctlSends) {
  const struct {
    std::vector<std::string> args;
    const char* sent;  // the request value on the wire, keys in order
  } kCases[] = {
      {{"points", "--measurement", "electricity_meter_power", "--last", "24h", "--group-by", "1h",
        "--function", "max", "--by-tag", "dev_id", "--device", "7", "--device", "9", "--tag",
        "dir=import", "--dev-type", "meter"},
       R"({"proc_id":1,"field_name":"","data_function":"max","transform_function":"",
           "measurement_name":"electricity_meter_power","relative_time":"24h","from_time":"",
           "to_time":"","group_by_time":"1h","group_by_tag":"dev_id","fill_type":"",
           "filters":{"tags":{"dir":"import"},"devices":["7","9"],"dev_types":["meter"]}})"},
      // No filter is an empty object; --from and --to go as instants.
      {{"points", "--proc", "2", "--measurement", "sensor_temp", "--field", "v", "--from",
        "2026-12-15 06:00", "--to", "2026-12-15 08:00", "--fill", "none", "--transform",
        "derivative", "--location", "3"},
       R"({"proc_id":2,"field_name":"v","data_function":"","transform_function":"derivative",
           "measurement_name":"sensor_temp","relative_time":"","from_time":"2026-12-15T06:00:00Z",
           "to_time":"2026-12-15T08:00:00Z","group_by_time":"","group_by_tag":"","fill_type":"none",
           "filters":{"locations":["3"]}})"},
      {{"points", "--measurement", "m", "--last", "1h"},
       R"({"proc_id":1,"field_name":"","data_function":"","transform_function":"",
           "measurement_name":"m","relative_time":"1h","from_time":"","to_time":"",
           "group_by_time":"","group_by_tag":"","fill_type":"","filters":{}})"},
      // The range's keys, then the count.
      {{"energy-peaks", "--device", "7", "--last", "24h", "--count", "3", "--window", "30m"},
       R"({"dev_id":7,"interval":"1h","from":"2026-12-14T10:00:00.25Z",
           "to":"2026-12-15T10:00:00.25Z","missing_data_window":"30m","peaks_count":3})"},
      // Without --window the service applies its own default tolerance.
      {{"missing", "--device", "12", "--from", "2026-12-14", "--to", "2026-12-15", "--interval",
        "1d"},
       R"({"dev_id":12,"interval":"1d","from":"2026-12-14T00:00:00Z",
           "to":"2026-12-15T00:00:00Z"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    auto command = commandFor(c.args);
    ASSERT_TRUE(command.has_value()) << command.error();
    auto bytes = (*command)->SerializeToJson();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    auto received = brix::NewMessageFromBytes(*bytes);
    ASSERT_TRUE(received.has_value()) << received.error().Text();

    EXPECT_EQ((*received)->Service, api::kServiceName);
    EXPECT_EQ((*received)->ValueType, brix::kVTypeObject);
    const Json sent = Json::parse(c.sent);
    EXPECT_EQ(Json::parse((*received)->ValueObj), sent);
    auto record = serviceRecordFor(**received);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(*record, sent);
  }
}

}  // namespace
}  // namespace skelmor::ctl
