/*
 * Turns the JSON values of replies into the tables, charts and lines that people read. Members are
 * looked up through helpers that answer a missing one with null, and cells are made by helpers
 * that show null as a dash, so an incomplete reply yields a thinner view instead of an exception.
 * Most views fill a Table and leave the layout to RenderTable. SeriesSamples differs: it returns
 * bare samples for the chart of plot.
 */
#include "reply_views.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/protocol/report_keys.hpp"
#include "brixlib/message.hpp"

namespace skelmor::ctl {
namespace {

// Stands for a missing value in a cell. QueryResponseView also compares with it to recognise a
// series without a name, so both must use this constant.
constexpr std::string_view kNone = "-";

// Strings come out bare because dump() would put quotes round them; numbers, booleans and nested
// values appear as JSON.
std::string cellText(const Json& value) {
  if (value.is_null()) return std::string(kNone);
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// An instant text of the service ("2024-05-01T17:00:00Z") in local time; unreadable: as is.
std::string instantText(const Json& value, TimeStyle style) {
  if (!value.is_string()) return cellText(value);
  const auto& text = value.get_ref<const std::string&>();
  const auto t = brix::ParseTime(text);
  // kZeroTime is taken as the sign that the text could not be parsed, so the text is shown
  // unchanged.
  return t == brix::kZeroTime ? text : LocalTime(t, style);
}

// A missing member or one of another type counts as 0. find() on a value that is not an object
// returns end(), so a null report is handled too.
double number(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string withUnit(std::string_view title, std::string_view unit) {
  return unit.empty() ? std::string(title) : fmt::format("{} ({})", title, unit);
}

std::string_view startsText(std::size_t n) { return n == 1 ? "interval start" : "interval starts"; }

// Returns a reference into `object`, or to one static null, so calls can be nested:
// member(member(p, a), b) is null when either step is missing. The reference is valid only as long
// as `object` lives, so its result must not be kept from a temporary.
const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

Table seriesTable(const Json& series, std::string_view unit) {
  Table table;
  const Json& columns = member(series, "columns");
  const Json& rows = member(series, "values");
  // Without column names the cells could not be labelled, so the table stays empty and the caller
  // prints "(no rows)".
  if (!columns.is_array()) return table;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::string name = cellText(columns[c]);
    // A column is aligned right if there are rows and none holds anything but numbers and nulls.
    // Nulls are let pass so that a gap in a numeric column does not change its alignment: 1.5,
    // null, 2 stays right, while 1.5, "on" goes left.
    bool numeric = rows.is_array() && !rows.empty();
    for (const auto& row : rows) {
      if (row.is_array() && c < row.size() && !row[c].is_null() && !row[c].is_number()) {
        numeric = false;
      }
    }
    if (name == "time") {
      table.columns.push_back({"time (local)", Align::Left});
    } else {
      // The unit is added only to a column called "value"; a column called "mean" keeps its plain
      // name.
      table.columns.push_back(
          {name == "value" ? withUnit(name, unit) : name, numeric ? Align::Right : Align::Left});
    }
  }
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    // Stops at the shorter of row and header: a short row gives fewer cells, and cells without a
    // column name are dropped.
    for (std::size_t c = 0; row.is_array() && c < row.size() && c < columns.size(); ++c) {
      // Time arrives either as whole Unix seconds or as an instant text, and both end up as local
      // time. A null time falls through to the dash.
      if (cellText(columns[c]) == "time" && row[c].is_number_integer()) {
        cells.push_back(LocalTime(row[c].get<std::int64_t>(), TimeStyle::DateTime));
      } else if (cellText(columns[c]) == "time") {
        cells.push_back(instantText(row[c], TimeStyle::DateTime));
      } else {
        cells.push_back(cellText(row[c]));
      }
    }
    table.rows.push_back(std::move(cells));
  }
  return table;
}

// Gives the name followed by the tags, as in "power room=2 floor=1". The tags tell apart series
// that share a name when a query groups by tag.
std::string seriesHeading(const Json& series) {
  std::string heading = cellText(member(series, "name"));
  const Json& tags = member(series, "tags");
  if (tags.is_object()) {
    for (const auto& [key, value] : tags.items())
      heading += fmt::format(" {}={}", key, cellText(value));
  }
  return heading;
}

}  // namespace

Table ProcessListTable(const Json& list) {
  // The cells pushed below must follow the order of these columns, as nothing but the position
  // links them.
  Table table{{{"ID", Align::Right},
               {"NAME"},
               {"STATE"},
               {"STORAGE"},
               {"DATABASE"},
               {"PROFILE"},
               {"AUTOSTART"},
               {"SAVE EVERY (ms)", Align::Right}},
              {}};
  // An answer that is not a list still prints the header row.
  if (!list.is_array()) return table;
  for (const auto& process : list) {
    const Json& config = member(process, "Config");
    std::string storage = cellText(member(config, "StorageType"));
    // An empty storage type is shown as influxdb. A config without the member has already become a
    // dash in cellText and stays one.
    if (storage.empty()) storage = "influxdb";
    table.rows.push_back({cellText(member(process, "ID")), cellText(member(config, "Name")),
                          cellText(member(process, "State")), storage,
                          cellText(member(config, "InfluxDB")), cellText(member(config, "Profile")),
                          member(config, "Autostart").is_boolean()
                              ? (member(config, "Autostart").get<bool>() ? "yes" : "no")
                              : std::string(kNone),
                          cellText(member(config, "SaveInterval"))});
  }
  return table;
}

// The table is turned on its side: counters are the rows and processes the columns, so one counter
// can be compared across processes.
std::string StatsView(const Json& report) {
  namespace key = api::stats;
  std::string text =
      fmt::format("uptime {}, memory (RSS) {} KiB\n",
                  ShortDuration(static_cast<std::int64_t>(number(report, key::kUptime))),
                  ShortNumber(number(report, key::kRss)));
  const Json& processes = member(report, key::kProcesses);
  if (!processes.is_array() || processes.empty()) return text + "no processes\n";

  Table table{{{"COUNTER"}}, {}};
  for (const auto& process : processes) {
    table.columns.push_back({fmt::format("{} {}", cellText(member(process, key::kID)),
                                         cellText(member(process, key::kName))),
                             Align::Right});
  }
  // Every row is built here, by walking the processes in the same order as the column heads above.
  // This keeps each cell under its own process.
  auto addRow = [&](std::string label, auto cell) {
    std::vector<std::string> row{std::move(label)};
    for (const auto& process : processes) row.push_back(cell(process));
    table.rows.push_back(std::move(row));
  };
  // The parameter `key` hides the namespace alias of the same name inside this lambda, and
  // likewise in the two below.
  auto counter = [&](std::string label, std::string_view key) {
    addRow(std::move(label), [key](const Json& p) { return cellText(member(p, key)); });
  };
  // The keys of a nested counter map, in the order they first appear.
  auto nestedKeys = [&](std::string_view key) {
    std::vector<std::string> keys;
    for (const auto& process : processes) {
      const Json& nested = member(process, key);
      if (!nested.is_object()) continue;
      for (const auto& [k, v] : nested.items()) {
        // The names of all processes are merged, each kept once. The linear search preserves the
        // order of first appearance.
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      }
    }
    return keys;
  };
  auto nestedRows = [&](std::string_view key, std::string_view prefix) {
    // If one process has counters a and b and another only a, both rows are printed and the second
    // process shows a dash under b.
    for (const auto& name : nestedKeys(key)) {
      addRow(fmt::format("{} {} (points)", prefix, name), [&](const Json& p) {
        const Json& value = member(member(p, key), name);
        return value.is_null() ? std::string(kNone) : cellText(value);
      });
    }
  };

  counter("state", key::kState);
  counter("received (messages)", key::kReceived);
  counter("filtered out (messages)", key::kFilteredOut);
  counter("decode failures (messages)", key::kDecodeFailures);
  counter("transform errors (messages)", key::kTransformErrors);
  nestedRows(key::kPointsWritten, "written");
  counter("aggregated (points)", key::kPointsAggregated);
  nestedRows(key::kPointsDropped, "dropped");
  counter("batches written", key::kBatchesWritten);
  counter("last write latency (ms)", key::kLastWriteLatency);
  counter("max write latency (ms)", key::kMaxWriteLatency);
  counter("queue depth (messages)", key::kQueueDepth);
  addRow("last point (local)", [](const Json& p) {
    return instantText(member(p, key::kLastPointTime), TimeStyle::DateTime);
  });
  counter("spooled (points)", key::kPointsSpooled);
  counter("replayed (points)", key::kPointsReplayed);
  counter("spool size (bytes)", key::kSpoolBytes);
  return text + RenderTable(table);
}

std::string QueryResponseView(const Json& response) {
  // A null response is told apart from an empty one: here the storage cannot answer at all, while
  // a query that found nothing ends in "(no rows)".
  if (response.is_null()) return "no result (this process's storage does not answer queries)\n";
  const Json& results = member(response, "Results");
  std::string text;
  // Set once something has been printed. It puts a blank line before each further series and
  // decides whether the closing "(no rows)" is needed.
  bool any = false;
  // If there is no array the loop runs over an empty one, so the view goes on to its closing line.
  for (const auto& result : results.is_array() ? results : Json::array()) {
    const Json& error = member(result, "error");
    // An error is printed in its place among the results and does not stop the loop, so the output
    // of other statements still appears.
    if (error.is_string() && !error.get_ref<const std::string&>().empty()) {
      text += fmt::format("error: {}\n", error.get<std::string>());
      any = true;
    }
    const Json& series = member(result, "Series");
    for (const auto& one : series.is_array() ? series : Json::array()) {
      if (any) text += "\n";
      const std::string heading = seriesHeading(one);
      // A lone dash means a series with neither name nor tags, which gets no heading.
      if (!heading.empty() && heading != kNone) text += heading + "\n";
      // The unit follows from the series' name, so each series of a reply gets its own.
      const Table table = seriesTable(one, MeasurementUnit(cellText(member(one, "name"))));
      text += table.rows.empty() ? std::string("(no rows)\n") : RenderTable(table);
      any = true;
    }
  }
  return any ? text : std::string("(no rows)\n");
}

// Reads only the first series of the first result, as the chart draws a single line. Whatever does
// not fit the expected shape gives fewer samples or none, not an error.
std::vector<TimeSample> SeriesSamples(const Json& response) {
  std::vector<TimeSample> samples;
  const Json& results = member(response, "Results");
  if (!results.is_array() || results.empty()) return samples;
  const Json& series = member(results[0], "Series");
  if (!series.is_array() || series.empty()) return samples;
  const Json& columns = member(series[0], "columns");
  if (!columns.is_array()) return samples;
  // The number of columns is no valid index and so means "not found yet".
  std::size_t timeColumn = columns.size(), valueColumn = columns.size();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::string name = cellText(columns[c]);
    if (name == "time") {
      timeColumn = c;
    } else if (name == "value" || valueColumn == columns.size()) {
      valueColumn = c;
    }
  }
  if (timeColumn == columns.size() || valueColumn == columns.size()) return samples;
  for (const auto& row : member(series[0], "values")) {
    if (!row.is_array() || row.size() <= std::max(timeColumn, valueColumn)) continue;
    // A slice whose value is null is left out instead of becoming 0, so it stays a gap in the
    // chart. Instant texts are skipped too, because the samples need Unix seconds.
    if (!row[timeColumn].is_number_integer() || !row[valueColumn].is_number()) continue;
    samples.push_back({row[timeColumn].get<std::int64_t>(), row[valueColumn].get<double>()});
  }
  return samples;
}

std::string EnergyPeaksView(const Json& report, int width) {
  namespace key = api::energy;
  const Json& peaks = member(report, key::kPeaks);
  std::vector<std::pair<std::string, double>> sorted;  // instant text, value
  if (peaks.is_object()) {
    for (const auto& [instant, value] : peaks.items()) {
      // A peak without a numeric value is kept as 0, so it still counts in the number of peaks
      // printed.
      sorted.emplace_back(instant, value.is_number() ? value.get<double>() : 0.0);
    }
  }
  // Sorting the pairs compares the instant first and the value only for equal instants.
  std::sort(sorted.begin(), sorted.end());  // instant texts of one form sort by time
  std::string text = fmt::format("energy import {} kWh, average of {} daily {} {} kWh\n",
                                 ShortNumber(number(report, key::kEnergyImport)), sorted.size(),
                                 sorted.size() == 1 ? "peak" : "peaks",
                                 ShortNumber(number(report, key::kAverage)));
  if (!sorted.empty()) {
    Table table{{{"PEAK INTERVAL START (local)"}, {"ENERGY (kWh)", Align::Right}}, {}};
    std::vector<Bar> bars;
    // Table and chart are filled in one loop, so they show the same peaks with the same labels in
    // the same order.
    for (const auto& [instant, value] : sorted) {
      table.rows.push_back({instantText(Json(instant), TimeStyle::Minute), ShortNumber(value)});
      bars.push_back({instantText(Json(instant), TimeStyle::Minute), value});
    }
    text += "\n" + RenderTable(table) + "\n" + RenderBarChart(bars, width, "kWh");
  }
  const Json& missing = member(report, key::kMissingData);
  text += "\n";
  // The part on missing data is printed even when there are no peaks, and it tells the reader
  // whether the figures above rest on complete data.
  if (!missing.is_array() || missing.empty()) return text + "no missing measurements\n";
  text += fmt::format("{} {} without a measurement:\n", missing.size(), startsText(missing.size()));
  for (const auto& instant : missing) text += "  " + instantText(instant, TimeStyle::Minute) + "\n";
  return text;
}

std::string MissingView(const Json& report) {
  const Json& missing = member(report, api::energy::kMissingData);
  // The tolerance is taken from the report, not from the command line, so it can be shown even
  // when --window was not given; if the report lacks it, a dash appears.
  const std::string window = cellText(member(report, api::energy::kMissingDataWindow));
  if (!missing.is_array() || missing.empty()) {
    return fmt::format("no missing measurements (tolerance {})\n", window);
  }
  Table table{{{"MISSING INTERVAL START (local)"}}, {}};
  for (const auto& instant : missing)
    table.rows.push_back({instantText(instant, TimeStyle::Minute)});
  // The count agrees with its noun: 1 gives "1 interval start", 3 gives "3 interval starts".
  return fmt::format("{} {} without a measurement (tolerance {}):\n", missing.size(),
                     startsText(missing.size()), window) +
         RenderTable(table);
}

}  // namespace skelmor::ctl
