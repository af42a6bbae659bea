// The service's main sequence: command line, configuration, logging, start, wait, stop.
#pragma once

#include <chrono>
#include <string>

#include "api/admin.hpp"
#include "pipeline/integration.hpp"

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
  // How long the orderly stop may take from the stop signal on before the service ends anyway
  // (stop banner, status 0): a stop is promised within 5 s even while a wait that cannot be cut
  // short is under way, such as a database request during start-up or a site registry request
  // (up to its 5 s time-out) while the hub core service does not answer.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(4);
  pipeline::IntegrationOptions integration;
  api::AdminApiOptions adminApi;
};

// Runs the service to its end and returns the process's exit status: 0 after a stop signal,
// which may come at any moment of start-up. A failed start-up ends the process itself with
// status 2.
int Run(int argc, char** argv, RunOptions options = {});

}  // namespace skelmor::service
