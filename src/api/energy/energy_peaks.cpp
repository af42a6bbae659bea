// Daily peaks and the total of the energy rows.
#include <algorithm>
#include <chrono>

#include "api/energy/calculations.hpp"
#include "api/energy/energy_rows.hpp"
#include "brixlib/log.hpp"

namespace skelmor::api {
namespace {

struct dailyPeak {
  brix::TimePoint t;
  double value = 0;
};

std::string positionsText(const RowPosition& pos) {
  return fmt::format("(result={} series={} row={})", pos.result, pos.series, pos.row);
}

// False (after the warning) for a row too short to hold a start and a sum.
bool hasStartAndSum(const RowPosition& pos, const Row& row) {
  if (row.size() >= 2) return true;
  brix::log::Warn("Invalid row length {}: {}", positionsText(pos), RowText(row));
  return false;
}

}  // namespace

std::optional<std::map<brix::TimePoint, double>> dailyEnergyPeaks(const QueryResults& results,
                                                                  std::int64_t peaksCount) {
  // One entry per UTC day, not per row.
  std::map<std::chrono::sys_days, dailyPeak> byDay;
  bool malformed = false;
  ForEachRow(results, [&](const RowPosition& pos, const Row& row) {
    if (!hasStartAndSum(pos, row)) return true;
    auto t = ReadStartCell(row[0], positionsText(pos));
    auto value = t ? ReadSumCell(row[1], positionsText(pos)) : std::nullopt;
    if (!value) {
      malformed = true;
      return false;
    }
    auto day = std::chrono::floor<std::chrono::days>(*t);
    auto [entry, inserted] = byDay.try_emplace(day, dailyPeak{*t, *value});
    // Only a strictly higher sum replaces: the first interval with the day's highest sum wins.
    if (!inserted && *value > entry->second.value) entry->second = dailyPeak{*t, *value};
    return true;
  });
  if (malformed) return std::nullopt;

  std::vector<dailyPeak> peaks;
  peaks.reserve(byDay.size());
  for (const auto& [day, peak] : byDay) peaks.push_back(peak);
  // Stable, so that among equal sums the earlier day survives a cut.
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const dailyPeak& a, const dailyPeak& b) { return a.value > b.value; });
  if (peaksCount >= 0 && static_cast<std::uint64_t>(peaksCount) < peaks.size()) {
    peaks.resize(static_cast<std::size_t>(peaksCount));
  }
  std::map<brix::TimePoint, double> selected;
  for (const dailyPeak& peak : peaks) selected.emplace(peak.t, peak.value);
  return selected;
}

double sumEnergyImport(const QueryResults& results) {
  double total = 0;
  ForEachRow(results, [&](const RowPosition& pos, const Row& row) {
    if (!hasStartAndSum(pos, row)) return true;
    total += ReadSumCell(row[1], positionsText(pos)).value_or(0);
    return true;
  });
  return total;
}

}  // namespace skelmor::api
