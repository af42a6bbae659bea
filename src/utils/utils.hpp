// Small helpers shared by start-up, the collection pipeline, the storage and the Admin API.
#pragma once

#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "brixlib/time_text.hpp"

namespace skelmor::utils {

// Where the hub writes its identity record.
inline constexpr std::string_view kHubInfoPath = "/var/lib/norhaven/hub/hub.json";

// The hub identity record; only SiteID is used.
struct HubInfoT {
  std::string HubID;            // "hub_id"
  std::string SiteID;           // "site_id"
  std::string SiteName;         // "site_name"
  std::string SiteType;         // "site_type"
  std::string Environment;      // "environment"
  std::string CloudAPIRootURL;  // "cloud_api_root_url"
};

// An error for a failed system call on a path, worded "open <path>: no such file or directory".
brix::Error SystemError(std::string_view operation, std::string_view path, int errnum);

// True when something that is not a directory exists at `path` (symbolic links followed).
bool FileExists(const std::string& path);

// Copies a regular file; the destination is created or truncated, readable and writable by the
// owner only (the files copied hold passwords).
[[nodiscard]] brix::Result<void> CopyFile(const std::string& source, const std::string& destination);

// The hub's site id from its identity file, trimmed; empty (and an error logged) when the file
// cannot be read or decoded.
std::string GetNhSiteId(std::string_view hubInfoPath = kHubInfoPath);

// A request time in any of the accepted forms, normalised to UTC with milliseconds.
struct NormalizedTime {
  std::string text;  // 2024-05-01T08:00:00.123Z
  brix::TimePoint time;
};
[[nodiscard]] brix::Result<NormalizedTime> NormalizeTimestamp(std::string_view text);

// The short name of a function for log lines: its qualified name cut after the last "/",
// "unknown" when it has none.
std::string FunctionName(std::string_view qualifiedName);

// The texts of a data query, summarised by GetData2Str for the logs.
struct QueryTexts {
  std::string_view label, field, measurement, relativeTime, from, to, groupByTime, fill,
      dataFunction, transformFunction, groupByTag;
};

// One-line summary of a query: each non-empty text with its marker, then the filter's tags,
// devices, locations and device types. `Filter` has Tags (map of text to text) and Devices,
// Locations, DevTypes (lists of text).
template <typename Filter>
std::string GetData2Str(const QueryTexts& q, const Filter& filter) {
  std::string out(q.label);
  auto add = [&out](std::string_view marker, std::string_view value, std::string_view tail = {}) {
    if (value.empty()) return;
    out.append(marker).append(value).append(tail);
  };
  add(" field=", q.field);
  add(" meas=", q.measurement);
  add(" time=", q.relativeTime);
  add(" <", q.from);
  add(" ", q.to, ">");
  add(" grByTime=", q.groupByTime);
  add(" fill=", q.fill);
  add(" data=", q.dataFunction);
  add(" trans=", q.transformFunction);
  add(" grByTag=", q.groupByTag);
  if (!filter.Tags.empty()) {
    out += " tags=[";
    for (const auto& [key, value] : filter.Tags) out.append(" ").append(key).append("=").append(value).append(";");
    out += "]";
  }
  auto addList = [&out](std::string_view marker, const auto& items) {
    if (items.empty()) return;
    out.append(marker);
    for (const auto& item : items) out.append(" ").append(item).append(";");
    out += "]";
  };
  addList(" devs=[", filter.Devices);
  addList(" locs=[", filter.Locations);
  addList(" types=[", filter.DevTypes);
  return out;
}

}  // namespace skelmor::utils
