// What people see of the service's replies: each reply value (JSON) turned into tables, charts
// and short summaries. Pure functions of the reply and the layout arguments; times show in the
// process's local time zone.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chart.hpp"
#include "table.hpp"

namespace skelmor::ctl {

using Json = nlohmann::ordered_json;

// "evt.skprocess.proc_list_report": one row per process.
Table ProcessListTable(const Json& list);

// "evt.tsdb.stats_report": uptime and memory, then one column of counters per process.
std::string StatsView(const Json& report);

// A query response ("Results" → "Series"): per series a heading (name and tags) and a table of
// its rows; the "time" column (Unix seconds) in local time, the unit of the series' measurement
// after the "value" column's title. A null response (a storage without queries) and empty
// results say so.
std::string QueryResponseView(const Json& response);

// The (time, value) samples of the response's first series: its "time" column and its "value"
// column (else the first other column); rows without a number are left out.
std::vector<TimeSample> SeriesSamples(const Json& response);

// "evt.tsdb.energy_peaks_report": the totals, the peaks in time order as a table and as a bar
// chart `width` columns wide, and the interval starts without a measurement.
std::string EnergyPeaksView(const Json& report, int width);

// "evt.tsdb.missing_measurements_report": the tolerance and the interval starts without a
// measurement.
std::string MissingView(const Json& report);

}  // namespace skelmor::ctl
