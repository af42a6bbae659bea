// The names of the Admin API's protocol, written once for the service and for skelmorctl: the
// service name and topics, the command and reply interfaces, and the members of the "str_map"
// requests and reports.
#pragma once

#include <string_view>

#include "brixlib/address.hpp"

namespace skelmor::api {

// A command is answered only when its service is exactly this name.
inline constexpr std::string_view kServiceName = "skelmor";

// pt:j1/mt:<msgType>/rt:app/rn:skelmor/ad:1: "cmd" is the command topic, "evt" the topic of
// replies to requests without a response topic.
brix::Address ApiAddress(std::string_view msgType);
inline constexpr std::string_view kCommandMsgType = "cmd";
inline constexpr std::string_view kEventMsgType = "evt";

// Commands (interface names; case matters).
inline constexpr std::string_view kCmdAddProcess = "cmd.skprocess.add";
inline constexpr std::string_view kCmdCtrlProcess = "cmd.skprocess.ctrl";
inline constexpr std::string_view kCmdGetProcessList = "cmd.skprocess.get_list";
inline constexpr std::string_view kCmdUpdateProcConfig = "cmd.skprocess.update_config";
inline constexpr std::string_view kCmdResetToDefault = "cmd.skprocess.reset_to_default";
inline constexpr std::string_view kCmdSetLogLevel = "cmd.log.set_level";
inline constexpr std::string_view kCmdGetManifest = "cmd.app.get_manifest";
inline constexpr std::string_view kCmdGetConfigs = "cmd.tsdb.get_configs";
inline constexpr std::string_view kCmdQuery = "cmd.tsdb.query";
inline constexpr std::string_view kCmdGetDataPoints = "cmd.tsdb.get_data_points";
inline constexpr std::string_view kCmdGetEnergyDataPoints = "cmd.tsdb.get_energy_data_points";
inline constexpr std::string_view kCmdGetMeasurements = "cmd.tsdb.get_measurements";
inline constexpr std::string_view kCmdGetRetentionPolicies = "cmd.tsdb.get_retention_policies";
inline constexpr std::string_view kCmdAddRetentionPolicy = "cmd.tsdb.add_retention_policy";
inline constexpr std::string_view kCmdUpdateRetentionPolicy = "cmd.tsdb.update_retention_policy";
inline constexpr std::string_view kCmdDeleteObject = "cmd.tsdb.delete_object";
inline constexpr std::string_view kCmdWriteDataPoints = "cmd.tsdb.write_data_points";
inline constexpr std::string_view kCmdGetEnergyPeaks = "cmd.tsdb.get_energy_peaks";
inline constexpr std::string_view kCmdGetMissingMeasurements = "cmd.tsdb.get_missing_measurements";
// Beside the commands above, for operators and skelmorctl.
inline constexpr std::string_view kCmdGetStats = "cmd.tsdb.get_stats";

// Replies (interface names).
inline constexpr std::string_view kErrorReport = "evt.error.report";  // value type "string"
inline constexpr std::string_view kCtrlReport = "evt.skprocess.ctrl_report";
inline constexpr std::string_view kProcListReport = "evt.skprocess.proc_list_report";
inline constexpr std::string_view kManifestReport = "evt.app.manifest_report";
inline constexpr std::string_view kQueryReport = "evt.tsdb.query_report";
inline constexpr std::string_view kDataPointsReport = "evt.tsdb.data_points_report";
inline constexpr std::string_view kMeasurementsReport = "evt.tsdb.measurements_report";
inline constexpr std::string_view kRetentionPoliciesReport = "evt.tsdb.retention_policies";
inline constexpr std::string_view kDeleteObjectReport = "evt.tsdb.delete_object_report";
inline constexpr std::string_view kEnergyPeaksReport = "evt.tsdb.energy_peaks_report";
inline constexpr std::string_view kMissingMeasurementsReport =
    "evt.tsdb.missing_measurements_report";
inline constexpr std::string_view kStatsReport = "evt.tsdb.stats_report";

// Members of the "str_map" requests; every value is a text, the process id too ("1").
inline constexpr std::string_view kProcIDMember = "proc_id";
inline constexpr std::string_view kOperationMember = "operation";  // "cmd.skprocess.ctrl"
inline constexpr std::string_view kQueryMember = "query";          // "cmd.tsdb.query"
inline constexpr std::string_view kNameMember = "name";  // retention policy or object to delete
inline constexpr std::string_view kDurationMember = "duration";       // retention policies
inline constexpr std::string_view kObjectTypeMember = "object_type";  // "cmd.tsdb.delete_object"

// The operations of "cmd.skprocess.ctrl".
inline constexpr std::string_view kOpStart = "start";
inline constexpr std::string_view kOpStop = "stop";
inline constexpr std::string_view kOpDelete = "delete";

// Members of the "str_map" reports "evt.skprocess.ctrl_report" (all three) and
// "evt.tsdb.delete_object_report" (status and error).
inline constexpr std::string_view kOpMember = "op";
inline constexpr std::string_view kStatusMember = "status";  // kStatusOk or kStatusError
inline constexpr std::string_view kErrorMember = "error";    // the error's text, or empty
inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusError = "error";

}  // namespace skelmor::api
