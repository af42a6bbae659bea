/*
 * Answers the two energy analysis requests. Each handler decodes its request, has checkRange
 * validate the range and tolerance, fetches the rows through queryEnergy and passes them to the
 * calculations, whose results become the report. A failing step returns its error reply at once,
 * so later steps can rely on the earlier ones. EnergyRange links the stages: it carries each end
 * of the range as text for the query and as an instant for the gap search.
 */
#include "api/energy_commands.hpp"

#include <chrono>
#include <string>

#include "api/energy/calculations.hpp"
#include "api/dispatch.hpp"
#include "api/energy/energy_reports.hpp"
#include "api/protocol/requests.hpp"
#include "utils/utils.hpp"

namespace skelmor::api {
namespace {

// Applies when the request leaves the tolerance empty: a row starting at 12:10 then covers the
// 12:00 boundary, one starting at 12:20 does not.
constexpr Duration kDefaultMissingDataWindow = std::chrono::minutes(15);

// The checked range and tolerance of a request, or the error reply that refuses it.
struct EnergyRange {
  Duration window{};
  utils::NormalizedTime from;
  utils::NormalizedTime to;
};

// Checks the tolerance, then `from`, then `to`, and replies with the first failure. Only with
// `peaks` set must `from` lie before `to`.
std::expected<EnergyRange, brix::BrixMessagePtr> checkRange(const EnergyRangeRequest& req,
                                                            const brix::BrixMessage& request,
                                                            bool peaks) {
  EnergyRange range{kDefaultMissingDataWindow, {}, {}};
  if (!req.MissingDataWindow.empty()) {
    auto window = ParseDuration(req.MissingDataWindow);
    if (!window)
      return std::unexpected(errorMsg("Invalid missing_data_window", window.error(), request));
    // A negative tolerance would put the lower edge of the gap search above its upper edge, so no
    // row could match and every boundary would count as missing.
    if (*window <= Duration::zero()) {
      return std::unexpected(
          errorMsg("Invalid missing_data_window",
                   brix::Error("must be positive", brix::ErrorKind::InvalidInput), request));
    }
    range.window = *window;
  }
  auto from = utils::NormalizeTimestamp(req.FromTime);
  if (!from) return std::unexpected(errorMsg("Invalid from", from.error(), request));
  auto to = utils::NormalizeTimestamp(req.ToTime);
  if (!to) return std::unexpected(errorMsg("Invalid to", to.error(), request));
  // The normalised texts have a fixed width, so byte order is time order to the millisecond.
  if (peaks && !(from->text < to->text)) {
    return std::unexpected(errorMsg(
        "Invalid from and to", brix::Error("from >= to", brix::ErrorKind::InvalidInput), request));
  }
  range.from = std::move(*from);
  range.to = std::move(*to);
  return range;
}

// The sums of imported energy of the request's device per interval.
brix::Result<storage::QueryResponse> queryEnergy(storage::QueryStorage& storage,
                                                 const EnergyRangeRequest& req,
                                                 const EnergyRange& range) {
  // Uses the normalised texts, not the request's own. The interval goes out as received; the gap
  // search later accepts only an empty one, "1h" or "1d".
  return storage.GetEnergyDataPoints(
      {.relativeTime = "",
       .fromTime = range.from.text,
       .toTime = range.to.text,
       .groupByTime = req.Interval,
       .groupByTag = "dev_id",
       .filters = {.Tags = {{"dir", "import"}}, .Devices = {std::to_string(req.DevID)}}});
}

}  // namespace

brix::BrixMessagePtr handleCmdGetEnergyPeaks(const brix::BrixMessage& request,
                                             storage::QueryStorage& storage) {
  CmdGetEnergyPeaks req;
  if (auto decoded = request.GetObjectValue(req); !decoded) {
    return errorMsg("Invalid request", decoded.error(), request);
  }
  // Tested before the query, so a count below 1 costs no storage access and never reaches
  // dailyEnergyPeaks.
  if (req.PeaksCount < 1) {
    return errorMsg("Invalid peaks_count",
                    brix::Error("peaks_count <= 0", brix::ErrorKind::InvalidInput), request);
  }
  auto range = checkRange(req.Range, request, true);
  if (!range) return range.error();
  auto response = queryEnergy(storage, req.Range, *range);
  if (!response) return errorMsg("Database error", response.error(), request);
  if (response->Results.empty()) return errorMsg("No measurements", std::nullopt, request);

  auto peaks = dailyEnergyPeaks(response->Results, req.PeaksCount);
  if (!peaks) return errorMsg("Failed to calculate peaks", std::nullopt, request);
  auto missing = missingEnergyMeasurements(range->from.time, range->to.time, response->Results,
                                           range->window, req.Range.Interval);
  // An unsupported interval is also answered here, with the gap search's error attached.
  if (!missing) return errorMsg("No measurements", missing.error(), request);

  EnergyPeaksReport report;
  report.EnergyImport = sumEnergyImport(response->Results);
  double peakSum = 0;
  for (const auto& [t, value] : *peaks) peakSum += value;
  // The mean of the selected peaks, not of all days: 4, 3.5 and 1 give 8.5 / 3 =
  // 2.8333333333333335. Without peaks it is 0, as 0 / 0 would be NaN, which JSON cannot express.
  // The sum and the size must be taken before the map is moved below.
  report.Average = peaks->empty() ? 0 : peakSum / static_cast<double>(peaks->size());
  report.Peaks = std::move(*peaks);
  report.MissingData = std::move(*missing);
  return NewObjectReply(std::string(kEnergyPeaksReport), ToJson(report), request);
}

brix::BrixMessagePtr handleCmdGetMissingMeasurements(const brix::BrixMessage& request,
                                                     storage::QueryStorage& storage) {
  CmdGetMissingMeasurements req;
  if (auto decoded = request.GetObjectValue(req); !decoded) {
    return errorMsg("Invalid request", decoded.error(), request);
  }
  auto range = checkRange(req, request, false);
  if (!range) return range.error();
  auto response = queryEnergy(storage, req, *range);
  if (!response) return errorMsg("Database error", response.error(), request);
  // Empty results need no test of their own here: the gap search fails with "all_missing", which
  // becomes the reply below.
  auto missing = missingEnergyMeasurements(range->from.time, range->to.time, response->Results,
                                           range->window, req.Interval);
  if (!missing) return errorMsg("No measurements", missing.error(), request);

  // The window is the one checkRange settled on, so the default shows up in the report when the
  // request named none.
  MissingMeasurementsReport report{std::move(*missing), range->window};
  return NewObjectReply(std::string(kMissingMeasurementsReport), ToJson(report), request);
}

}  // namespace skelmor::api
