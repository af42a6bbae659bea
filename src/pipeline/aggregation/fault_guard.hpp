// Fault guards of the pipeline's long-running tasks.
//
// A task that meets an unexpected fault (an exception nobody handled) cannot know what state it
// left behind, so the service ends: the fault is logged at error level with a text naming the
// task, the call stack at info level, and the process exits with status 2. Tests replace the
// exit with a hook that records the status and returns; the guarded task then just ends.
#pragma once

#include <exception>
#include <string_view>

namespace skelmor::pipeline::aggregation {

inline constexpr int kFaultExitStatus = 2;

// How the service ends after a fault; the default leaves at once with std::_Exit.
using FaultExit = void (*)(int status);
// Installs `exit` in place of the default (nullptr restores it). Safe from any thread.
void SetFaultExitForTest(FaultExit exit);

// Inside a catch block: logs "<prefix><fault text>" at error level and the call stack at info.
void LogFault(std::string_view prefix);

// Ends the service with kFaultExitStatus (returns only under a test hook).
void ExitAfterFault();

// Runs `task`. A fault is logged with `prefix` ("panic in OnMessage: ") and ends the service.
// Returns false when a fault happened (seen only under a test hook).
template <class Task>
bool RunGuarded(std::string_view prefix, Task&& task) {
  try {
    task();
    return true;
  } catch (...) {
    LogFault(prefix);
    ExitAfterFault();
    return false;
  }
}

}  // namespace skelmor::pipeline::aggregation
