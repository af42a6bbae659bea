// Figures of the running service as a whole, for the stats report.
#pragma once

#include <cstdint>
#include <optional>

namespace skelmor::api {

// Whole seconds since the service's program started.
std::uint64_t ServiceUptimeSeconds();

// The resident set size now, in KiB, from /proc/self/statm; none when it cannot be read.
std::optional<std::uint64_t> ResidentSetKiB();

}  // namespace skelmor::api
