// The site registry simulator from tools/ as the hub core service of a test.
#pragma once

#include <filesystem>
#include <string>

#include "support/child_process.hpp"

namespace skelmor::testing {

// Starts `binary` (the simulator) on `brokerUri` serving `siteFile`, its output in `logFile`, and
// waits until it reports itself ready; throws std::runtime_error with its log when it does not
// within 10 s. Stop the returned process by its PID (Stop()) when done.
ChildProcess StartSiteRegistrySimulator(const std::string& binary, const std::string& siteFile,
                                        const std::string& brokerUri,
                                        const std::filesystem::path& logFile);

}  // namespace skelmor::testing
