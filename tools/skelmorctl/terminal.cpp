/*
 * Finds the output width: the terminal's own size first, then a positive COLUMNS, as when output
 * is piped, and finally 80.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "commands.hpp"

namespace skelmor::ctl {

int TerminalWidth() {
  constexpr int kFallback = 80;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return kFallback;
}

}  // namespace skelmor::ctl
