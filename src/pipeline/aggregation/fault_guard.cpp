/*
 * Provides the logging and exit steps of RunGuarded's catch block, with one process-wide atomic
 * hook that replaces the exit while it is set.
 */
#include "pipeline/aggregation/fault_guard.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "brixlib/fault.hpp"
#include "brixlib/log.hpp"

namespace skelmor::pipeline::aggregation {
namespace {

std::atomic<FaultExit> faultExit{nullptr};

}  // namespace

void SetFaultExitForTest(FaultExit exit) { faultExit.store(exit); }

void LogFault(std::string_view prefix) {
  std::exception_ptr fault = std::current_exception();
  brix::log::Error("{}{}", prefix, brix::FaultText(fault));
  if (brix::log::Enabled(brix::log::Level::Info)) brix::log::Info("{}", brix::StackTraceText());
}

void ExitAfterFault() {
  if (FaultExit exit = faultExit.load()) {
    exit(kFaultExitStatus);
    return;
  }
  // Runs no destructors or atexit handlers, so no cleanup code works on the state the fault left.
  std::_Exit(kFaultExitStatus);
}

}  // namespace skelmor::pipeline::aggregation
