#pragma once

#include <string>

namespace skelmor::service {

// Points the process-wide logger at the compact formatter, the configured level (debug when the
// name is unknown) and either standard error (empty path) or a rotating log file.
void SetupLog(const std::string& logFile, const std::string& level, const std::string& format);

}  // namespace skelmor::service
