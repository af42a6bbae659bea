// "cmd.tsdb.get_stats": the counters of every process and of the service, answered with
// "evt.tsdb.stats_report". An addition beside the specified commands; it reads no value.
#include <algorithm>

#include "api/admin.hpp"
#include "api/protocol/report_keys.hpp"
#include "api/service_figures.hpp"

namespace skelmor::api {

// Takes the list by value so that it can sort its own copy. The ordered JSON type keeps the
// members in the order they are assigned below.
nlohmann::ordered_json StatsReport(std::uint64_t uptimeSeconds, std::uint64_t rssKiB,
                                   std::vector<pipeline::ProcessStats> processes) {
  // The stable sort leaves entries with equal ids in the order they were passed.
  std::stable_sort(processes.begin(), processes.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const pipeline::ProcessStats& process : processes) list.push_back(pipeline::ToJson(process));
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report[stats::kUptime] = uptimeSeconds;
  report[stats::kRss] = rssKiB;
  report[stats::kProcesses] = std::move(list);
  return report;
}

// Stats are collected from one process after another, so the entries do not show a single instant.
// When the resident set size cannot be read, the report carries 0 for it.
brix::BrixMessagePtr AdminApi::handleGetStats(const Request& request) {
  std::vector<pipeline::ProcessStats> processes;
  for (const auto& process : integr.Processes()) processes.push_back(process->Stats());
  return NewReply(
      std::string(kStatsReport), brix::kVTypeObject,
      StatsReport(ServiceUptimeSeconds(), ResidentSetKiB().value_or(0), std::move(processes)),
      request);
}

}  // namespace skelmor::api
