/*
 * Makes log-ready text from a caught exception and from the calling thread's stack, of which at
 * most 64 frames are listed.
 */
#include "brixlib/fault.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace brix {

std::string FaultText(std::exception_ptr fault) {
  if (!fault) return "unknown exception";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackTraceText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string text;
  for (int i = 0; symbols != nullptr && i < n; ++i) {
    if (i > 0) text += '\n';
    text += symbols[i];
  }
  // backtrace_symbols returns one block holding the strings too, so a single free releases
  // everything; null is fine.
  std::free(symbols);
  return text;
}

}  // namespace brix
