// The service's main sequence: command line, configuration, logging, start, wait, stop.
#pragma once

#include <string>

namespace skelmor::service {

// Release shown in the start and stop banners.
#ifndef SKELMOR_VERSION
#define SKELMOR_VERSION "0.0.0"
#endif
inline constexpr const char* kVersion = SKELMOR_VERSION;

// Runs the service to its end and returns the process's exit status: 0 after an orderly stop.
// A failed start-up ends the process itself with status 2.
int Run(int argc, char** argv);

}  // namespace skelmor::service
