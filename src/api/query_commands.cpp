// Query commands: raw query, data points, energy data points, measurements, retention policies.
#include "api/admin.hpp"
#include "api/protocol/requests.hpp"
#include "api/request_checks.hpp"
#include "brixlib/log.hpp"

namespace skelmor::api {
namespace log = brix::log;
namespace {

// The raw query and both data point commands build their replies here, so those replies differ
// only in the interface name.
brix::BrixMessagePtr queryReport(std::string interface, const storage::QueryResponse& response,
                                 const brix::BrixMessage& request) {
  return NewObjectReply(std::move(interface), response.ToJson(), request);
}

// A list of names as a "str_array" value; an absent list is sent as null.
brix::Value namesValue(std::optional<std::vector<std::string>> names) {
  // A list that is present but holds no names still goes out as an empty array, so a client can
  // tell "no list" from "no names".
  if (!names) return brix::Value{};
  return brix::Value(std::move(*names));
}

}  // namespace

// Each failure ends in nullptr, so this handler passes no error text to the client. The member
// checks come before the storage lookup, and a request without a query never reaches a storage.
brix::BrixMessagePtr AdminApi::handleQuery(const Request& request) {
  auto members = ReadStrMap(request, {kWarn, "Wrong value format for cmd.influxdb.query"});
  if (!members) return nullptr;
  auto id = ReadProcID(*members, {kWarn, "Wrong process ID"});
  if (!id) return nullptr;
  // The key is copied into a std::string because StrMap's default ordering cannot look up a
  // string_view.
  auto query = members->find(std::string(kQueryMember));
  if (query == members->end()) {
    log::Warn("Query is missing");
    return nullptr;
  }
  auto found = getProcAndStorageByProcId(*id);
  if (!found) return nullptr;
  // The statement runs as sent: answering arbitrary statements is this command's purpose.
  auto answer = found->storage->RunQuery(query->second);
  // The error is tested first because a missing Value without an error is a valid outcome,
  // answered below with an empty value instead of nullptr.
  if (answer.Err) {
    log::Error("Query data err:{}", *answer.Err);
    return nullptr;
  }
  if (!answer.Value) {
    return NewReply(std::string(kQueryReport), brix::kVTypeObject, brix::Value{}, request);
  }
  return queryReport(std::string(kQueryReport), *answer.Value, request);
}

// Unlike handleQuery, this handler answers a storage failure with errorMsg, so the client gets the
// error's text. A request that fails decoding or has a bad process id still ends in nullptr.
brix::BrixMessagePtr AdminApi::handleGetDataPoints(const Request& request) {
  GetDataPointsRequest req;
  if (!request.GetObjectValue(req)) {
    log::Error("Wrong request value format for cmd.influxdb.get_data_points");
    return nullptr;
  }
  // A missing or null "proc_id" decodes as 0, so this test rejects it together with negative ids.
  // The text commands differ: ReadProcID lets 0 through and leaves it to the lookup.
  if (req.ProcID < 1) {
    log::Error("Wrong process ID={}", req.ProcID);
    return nullptr;
  }
  auto found = findStorageOrLog(req.ProcID);
  if (!found) return nullptr;
  // Designated initializers must follow the declaration order of the parameter record, so a new
  // member has to be inserted at its place there. The filters are moved out, so req.Filters must
  // not be read after this call.
  auto response = found->storage->GetDataPoints({.fieldName = req.FieldName,
                                                 .measurementName = req.MeasurementName,
                                                 .relativeTime = req.RelativeTime,
                                                 .fromTime = req.FromTime,
                                                 .toTime = req.ToTime,
                                                 .groupByTime = req.GroupByTime,
                                                 .fillType = req.FillType,
                                                 .dataFunction = req.DataFunction,
                                                 .transformFunction = req.TransformFunction,
                                                 .groupByTag = req.GroupByTag,
                                                 .filters = std::move(req.Filters)});
  if (!response) {
    log::Error("Get data points err:{}", response.error());
    return errorMsg(response.error().Text(), std::nullopt, request);
  }
  return queryReport(std::string(kDataPointsReport), *response, request);
}

// Decodes the same record as handleGetDataPoints but passes on only the time range, the two
// groupings and the filters. A field name, measurement name, data function, transform function or
// fill type in the request is decoded and then has no effect.
brix::BrixMessagePtr AdminApi::handleGetEnergyDataPoints(const Request& request) {
  GetDataPointsRequest req;
  if (!request.GetObjectValue(req)) {
    log::Warn("Wrong request value format for cmd.influxdb.get_data_points");
    return nullptr;
  }
  if (req.ProcID < 1) {
    log::Warn("Wrong process ID");
    return nullptr;
  }
  auto found = getProcAndStorageByProcId(req.ProcID);
  if (!found) return nullptr;
  auto response = found->storage->GetEnergyDataPoints({.relativeTime = req.RelativeTime,
                                                       .fromTime = req.FromTime,
                                                       .toTime = req.ToTime,
                                                       .groupByTime = req.GroupByTime,
                                                       .groupByTag = req.GroupByTag,
                                                       .filters = std::move(req.Filters)});
  if (!response) {
    log::Error("Get energy err:{}", response.error());
    return errorMsg(response.error().Text(), std::nullopt, request);
  }
  // The reply has the same interface as that of handleGetDataPoints, so a client cannot tell the
  // two answers apart by the interface name.
  return queryReport(std::string(kDataPointsReport), *response, request);
}

// A storage error is answered with its text through errorMsg, while a bad value, a bad process id
// or a failed lookup returns nullptr.
brix::BrixMessagePtr AdminApi::handleGetMeasurements(const Request& request) {
  auto members = ReadStrMap(request, {kWarn, "Wrong value format for cmd.influxdb.query"});
  if (!members) return nullptr;
  auto id = ReadProcID(*members, {kWarn, "Wrong process ID"});
  if (!id) return nullptr;
  auto found = findStorageOrLog(*id);
  if (!found) return nullptr;
  auto names = found->storage->GetDbMeasurements();
  if (names.Err) {
    log::Error("Get measurements err:{}", *names.Err);
    return errorMsg(names.Err->Text(), std::nullopt, request);
  }
  return NewReply(std::string(kMeasurementsReport), brix::kVTypeStrArray,
                  namesValue(std::move(names.Value)), request);
}

// Takes the same steps as handleGetMeasurements, but a storage error is only logged here and
// returns nullptr, so the error's text does not reach the client.
brix::BrixMessagePtr AdminApi::handleGetRetentionPolicies(const Request& request) {
  auto members = ReadStrMap(request, {kError, "Wrong value format for cmd.skprocess.ctrl"});
  if (!members) return nullptr;
  auto id = ReadProcID(*members, {kError, "Wrong process ID"});
  if (!id) return nullptr;
  auto found = getProcAndStorageByProcId(*id);
  if (!found) return nullptr;
  auto names = found->storage->GetDbRetentionPolicies();
  if (names.Err) {
    log::Error("Get retention policies err:{}", *names.Err);
    return nullptr;
  }
  return NewReply(std::string(kRetentionPoliciesReport), brix::kVTypeStrArray,
                  namesValue(std::move(names.Value)), request);
}

}  // namespace skelmor::api
