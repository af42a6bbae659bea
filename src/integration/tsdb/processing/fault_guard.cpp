/*
 * Logs the exception being handled, then ends the process. LogFault has to run inside a catch
 * block: elsewhere there is no current exception and it logs "unknown fault".
 */
#include "integration/tsdb/processing/fault_guard.hpp"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "brixlib/log.hpp"

namespace skelmor::tsdb::processing {
namespace {

std::atomic<FaultExit> faultExit{nullptr};

std::string faultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

std::string stackText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string text;
  for (int i = 0; symbols != nullptr && i < n; ++i) {
    if (i > 0) text += '\n';
    text += symbols[i];
  }
  // The array and its strings are one allocation, so a single free releases them all; a null
  // result is fine here too.
  std::free(symbols);
  return text;
}

}  // namespace

void SetFaultExitForTest(FaultExit exit) { faultExit.store(exit); }

void LogFault(std::string_view prefix) {
  std::exception_ptr fault = std::current_exception();
  brix::log::Error("{}{}", prefix, fault ? faultText(fault) : std::string("unknown fault"));
  // The check avoids collecting a stack that would not be logged. The trace shows where the fault
  // was caught, since the throwing frames are already unwound.
  if (brix::log::Enabled(brix::log::Level::Info)) brix::log::Info("{}", stackText());
}

void ExitAfterFault() {
  if (FaultExit exit = faultExit.load()) {
    exit(kFaultExitStatus);
    return;
  }
  // Ends at once, without running atexit handlers or static destructors.
  std::_Exit(kFaultExitStatus);
}

}  // namespace skelmor::tsdb::processing
