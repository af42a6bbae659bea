#include "api/service_figures.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>

namespace skelmor::api {
namespace {

// Taken while the program loads, before main runs.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();

}  // namespace

std::uint64_t ServiceUptimeSeconds() {
  const auto elapsed = std::chrono::steady_clock::now() - kProgramStart;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

std::optional<std::uint64_t> ResidentSetKiB() {
  // "size resident shared text lib data dt", in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t sizePages = 0, residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return std::nullopt;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return std::nullopt;
  return residentPages * static_cast<std::uint64_t>(pageSize) / 1024;
}

}  // namespace skelmor::api
