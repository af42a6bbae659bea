// Database maintenance commands and direct writes: retention policies, object deletion, points.
//
// Names and durations from requests reach the storage as they are; the storage writes names as
// quoted identifiers and refuses durations that are not duration literals, so a request can only
// ever name one object.
#include <chrono>
#include <variant>

#include "api/admin.hpp"
#include "api/protocol/requests.hpp"
#include "api/request_checks.hpp"
#include "brixlib/log.hpp"
#include "storage/point.hpp"

namespace skelmor::api {
namespace log = brix::log;
namespace {

// The members of a retention policy request, or nothing after the warning about the first one
// missing.
struct PolicyMembers {
  std::string name;
  std::string duration;
};
std::optional<PolicyMembers> policyMembers(const std::map<std::string, std::string>& members) {
  auto name = members.find(std::string(kNameMember));
  if (name == members.end()) {
    log::Warn("Retention policy name is missing ");
    return std::nullopt;
  }
  auto duration = members.find(std::string(kDurationMember));
  if (duration == members.end()) {
    log::Warn("Retention policy duration is missing ");
    return std::nullopt;
  }
  return PolicyMembers{name->second, duration->second};
}

// A point field from a request: numbers as floats, texts, booleans; a list or an object as its
// JSON text; null is left out.
std::optional<storage::FieldValue> fieldValue(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return std::nullopt;
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

brix::Result<storage::Point> buildPoint(const MDataPoint& dp, brix::TimePoint now) {
  storage::FieldMap fields;
  for (const auto& [key, value] : dp.Fields) {
    if (auto field = fieldValue(value)) fields.emplace(key, std::move(*field));
  }
  return storage::NewPoint(dp.Name, dp.Tags, std::move(fields), now);
}

}  // namespace

brix::BrixMessagePtr AdminApi::handleAddRetentionPolicy(const Request& request) {
  auto members = ReadStrMap(request, {kWarn, "Wrong value format for cmd.influxdb.query"});
  if (!members) return nullptr;
  auto id = ReadProcID(*members, {kWarn, "Wrong process ID"});
  if (!id) return nullptr;
  auto policy = policyMembers(*members);
  if (!policy) return nullptr;
  auto found = findStorageOrLog(*id);
  if (!found) return nullptr;
  if (auto added = found->storage->AddRetentionPolicy(policy->name, policy->duration); !added) {
    log::Error("Failed to add retention policy err:{}", added.error());
  }
  return nullptr;
}

brix::BrixMessagePtr AdminApi::handleUpdateRetentionPolicy(const Request& request) {
  auto members = ReadStrMap(request, {kWarn, "Wrong value format for cmd.influxdb.query"});
  if (!members) return nullptr;
  auto policy = policyMembers(*members);
  if (!policy) return nullptr;
  auto id = ReadProcID(*members, {kError, "Wrong process ID"}, true);
  if (!id) return nullptr;
  auto found = findStorageOrLog(*id);
  if (!found) return nullptr;
  if (auto updated = found->storage->UpdateRetentionPolicy(policy->name, policy->duration);
      !updated) {
    log::Error("Failed to update retention policy err:{}", updated.error());
  }
  return nullptr;
}

brix::BrixMessagePtr AdminApi::handleDeleteObject(const Request& request) {
  auto members = ReadStrMap(request, {kWarn, "Wrong value format"});
  if (!members) return nullptr;
  auto name = members->find(std::string(kNameMember));
  if (name == members->end()) {
    log::Warn("Object name is missing");
    return nullptr;
  }
  auto objectType = members->find(std::string(kObjectTypeMember));
  if (objectType == members->end()) {
    log::Error("Object type is missing");
    return nullptr;
  }
  auto id = ReadProcID(*members, {kError, "Wrong process ID"}, true);
  if (!id) return nullptr;
  auto found = findStorageOrLog(*id);
  if (!found) return nullptr;
  pipeline::Process& process = *found->process;
  storage::QueryStorage& db = *found->storage;
  // Databases and retention policies go while the process is stopped, so that no batch is
  // written into them meanwhile; the process runs again afterwards whatever its state before.
  auto whileStopped = [&](auto&& operation) {
    if (auto stopped = process.Stop(); !stopped) {
      log::Error("Failed to stop process ID={}: {}", process.ID(), stopped.error());
    }
    brix::Result<void> outcome = operation();
    if (auto started = process.Start(); !started) {
      log::Error("Failed to start process ID={}: {}", process.ID(), started.error());
    }
    return outcome;
  };
  // Each storage operation's failure is logged as it happens, before a restart of the process.
  auto logged = [](brix::Result<void> outcome, std::string_view failureText) {
    if (!outcome) log::Error("{}{}", failureText, outcome.error());
    return outcome;
  };
  const std::string& type = objectType->second;
  const std::string& target = name->second;
  brix::Result<void> outcome;
  if (type == "cq") {
    outcome = logged(db.DeleteCQ(target), "Failed to delete continuous query err:");
  } else if (type == "database") {
    outcome =
        whileStopped([&] { return logged(db.DropDB(target), "Failed to drop database err:"); });
  } else if (type == "measurement") {
    outcome = logged(db.DeleteMeasurement(target), "Failed to delete measurement err:");
  } else if (type == "retention_policy") {
    outcome = whileStopped([&] {
      return logged(db.DeleteRetentionPolicy(target), "Failed to delete retention policy err:");
    });
  }
  std::map<std::string, std::string> report{
      {std::string(kStatusMember), std::string(outcome ? kStatusOk : kStatusError)},
      {std::string(kErrorMember), outcome ? std::string() : outcome.error().Text()}};
  return NewReply(std::string(kDeleteObjectReport), brix::kVTypeStrMap, std::move(report), request);
}

brix::BrixMessagePtr AdminApi::handleWriteDataPoints(const Request& request) {
  WriteDataPointsRequest req;
  if (!request.GetObjectValue(req)) {
    log::Error("Wrong request value format for cmd.influxdb.write_data_points");
    return nullptr;
  }
  if (req.ProcID < 1) {
    log::Error("Wrong process ID");
    return nullptr;
  }
  std::shared_ptr<pipeline::Process> process;
  if (std::in_range<pipeline::IDt>(req.ProcID)) {
    process = integr.GetProcessByID(static_cast<pipeline::IDt>(req.ProcID));
  }
  if (!process) {
    log::Error("Can't find process with ID={}", req.ProcID);
    return nullptr;
  }
  // Every point is stamped with the time of handling; the request's "ts" is not used.
  const brix::TimePoint now = std::chrono::system_clock::now();
  for (const MDataPoint& dp : req.DataPoints) {
    auto point = buildPoint(dp, now);
    if (!point) {
      log::Error("Can't create data point.Err:{}", point.error());
      return nullptr;
    }
    process->WriteDirect(req.Bucket, std::move(*point));
  }
  return nullptr;
}

}  // namespace skelmor::api
