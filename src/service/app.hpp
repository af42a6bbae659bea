// The service's main sequence: command line, configuration, logging, start, wait, stop.
#pragma once

#include <chrono>
#include <string>

#include "api/admin.hpp"
#include "integration/tsdb/integration.hpp"

namespace skelmor::service {

// Release shown in the start and stop banners.
#ifndef SKELMOR_VERSION
#define SKELMOR_VERSION "0.0.0"
#endif
inline constexpr const char* kVersion = SKELMOR_VERSION;

// Waits and settings of the main sequence that no configuration file holds; the defaults are
// the service's.
struct RunOptions {
  // How long a failed pipeline boot waits before the service ends.
  std::chrono::milliseconds bootFailurePause = std::chrono::seconds(15);
  tsdb::IntegrationOptions integration;
  api::AdminApiOptions adminApi;
};

// Runs the service to its end and returns the process's exit status: 0 after an orderly stop.
// A failed start-up ends the process itself with status 2.
int Run(int argc, char** argv, RunOptions options = {});

}  // namespace skelmor::service
