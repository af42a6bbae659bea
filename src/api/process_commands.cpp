// Process management commands: add, ctrl, get_list, update_config, reset_to_default.
#include "api/admin.hpp"
#include "api/request_checks.hpp"
#include "brixlib/log.hpp"

namespace skelmor::api {
namespace log = brix::log;
namespace {

// "op", "status" ("ok" or "error") and "error" (the error's text, or empty).
brix::BrixMessagePtr ctrlReport(std::string op, const brix::Result<void>& outcome,
                                const brix::BrixMessage& request) {
  // The error text is read only on failure, because error() must not be called on an outcome that
  // holds success.
  std::map<std::string, std::string> report{
      {std::string(kOpMember), std::move(op)},
      {std::string(kStatusMember), std::string(outcome ? kStatusOk : kStatusError)},
      {std::string(kErrorMember), outcome ? std::string() : outcome.error().Text()}};
  return NewReply(std::string(kCtrlReport), brix::kVTypeStrMap, std::move(report), request);
}

}  // namespace

brix::BrixMessagePtr AdminApi::handleAddProcess(const Request& request) {
  pipeline::AddedProcess added = integr.AddProcess();
  // The failure is logged and also sent back, since the same status feeds the report.
  if (!added.status) log::Error("Err while adding new proc.Err :{}", added.status.error());
  return ctrlReport("add", added.status, request);
}

brix::BrixMessagePtr AdminApi::handleCtrlProcess(const Request& request) {
  auto members =
      ReadStrMap(request, {log::Level::Warning, "Wrong value format for cmd.skprocess.ctrl"});
  // A request that cannot be read gets a log line but no reply; once operation and ID are read,
  // failures travel back in the report.
  if (!members) return nullptr;
  auto operation = members->find(std::string(kOperationMember));
  if (operation == members->end() || operation->second.empty()) {
    log::Warn("Operation is missing");
    return nullptr;
  }
  auto id = ReadProcID(*members, {log::Level::Warning, "Invalid procID"}, true);
  if (!id) return nullptr;
  const std::string& op = operation->second;
  const auto procID = static_cast<pipeline::IDt>(*id);  // getProcID yields 32-bit ids only
  brix::Result<void> outcome;
  // The lookup comes before the operation is compared, so an unknown ID gives an error report
  // whatever was asked. `process` stays in scope through all the branches, so the pointer is held
  // until the chosen operation has returned.
  if (auto process = integr.GetProcessByID(procID); !process) {
    outcome = brix::Fail("unknown process id={}", *id);
  } else if (op == kOpStop) {
    outcome = process->Stop();
  } else if (op == kOpStart) {
    outcome = process->Start();
  } else if (op == kOpDelete) {
    outcome = integr.RemoveProcess(procID);
  }
  return ctrlReport(op, outcome, request);
}

brix::BrixMessagePtr AdminApi::handleGetProcessList(const Request& request) {
  // Created explicitly as an array, so that without processes the report holds [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& process : integr.Processes()) list.push_back(process->ToJson());
  return NewReply(std::string(kProcListReport), brix::kVTypeObject, std::move(list), request);
}

brix::BrixMessagePtr AdminApi::handleUpdateProcConfig(const Request& request) {
  pipeline::ProcessConfig config;
  if (!request.GetObjectValue(config)) {
    log::Error("Wrong configuration format");
    return nullptr;
  }
  // A record read from the process list comes back with masks where the passwords were.
  if (auto current = integr.GetProcessByID(config.ID)) {
    // Must run before the update below, or the masks would be handed on as the new passwords. With
    // an unknown ID there is nothing to restore from, and UpdateProcConfig decides the outcome.
    pipeline::KeepMaskedSecrets(config, current->Config());
  }
  auto updated = integr.UpdateProcConfig(config.ID, config, true);
  if (!updated) log::Error("Err while updating proc config err :{}", updated.error());
  return ctrlReport("update_config", updated, request);
}

brix::BrixMessagePtr AdminApi::handleResetToDefault(const Request&) {
  // The defaults are loaded before the processes are reset. A failure of either step is only
  // logged, and the exit callback is called with 0 in any case; should it return, the request ends
  // without a reply.
  if (auto loaded = configs.LoadDefaults(); !loaded) {
    log::Error("Failed to load default configs.Err:{}", loaded.error());
  }
  if (auto reset = integr.ResetConfigsToDefault(); !reset) {
    log::Error("Failed to reset configs to default.Err:{}", reset.error());
  }
  options_.exit(0);
  return nullptr;
}

}  // namespace skelmor::api
