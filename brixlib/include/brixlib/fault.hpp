// Texts for the crash lines of long-running tasks: what was thrown and where we were.
#pragma once

#include <exception>
#include <string>

namespace brix {

// The text of a caught fault: an exception's what(), or "unknown exception".
std::string FaultText(std::exception_ptr fault);

// The current call stack, one frame per line.
std::string StackTraceText();

}  // namespace brix
