// The "cmd.tsdb.get_data_points" request built from the flags of points and plot.
#pragma once

#include <optional>

#include "api/protocol/requests.hpp"
#include "cli.hpp"
#include "exit_status.hpp"

namespace skelmor::ctl {

struct DataPointsRequest {
  api::GetDataPointsRequest value;  // sent as the request's "object" value
  // The span asked for: --from/--to, or --last up to `now`.
  brix::TimePoint from;
  brix::TimePoint to;
};

// Reads --proc, --measurement, --field, --last or --from/--to, --group-by, --by-tag, --fill,
// --function, --transform and the repeatable filters --device, --location, --dev-type,
// --tag KEY=VALUE. Usage failures name the flag.
[[nodiscard]] std::expected<DataPointsRequest, Failure> BuildDataPointsRequest(
    const CommandLine& line, brix::TimePoint now);

}  // namespace skelmor::ctl
