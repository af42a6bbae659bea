// Watches how full a file system is and, once the used share passes a limit, stops all
// collection a single time so the hub's storage is never filled to the brim.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "brixlib/error.hpp"
#include "brixlib/task.hpp"

namespace skelmor::pipeline {

// Space of one mounted file system, in bytes. Blocks reserved for the privileged user count
// neither as used nor as available.
struct DiskUsage {
  std::uint64_t used = 0;       // (total blocks - free blocks) * block size
  std::uint64_t available = 0;  // blocks available to unprivileged users * block size

  // used / (used + available) * 100; 0 when both are 0.
  double UsedPercent() const;
};

// statvfs of the file system mounted at `path`; the system's error ("statvfs /: ...") on failure.
[[nodiscard]] brix::Result<DiskUsage> ReadDiskUsage(const std::string& path);

// How the monitor reads the usage; ReadDiskUsage unless a test reports its own figures.
using DiskUsageProbe = std::function<brix::Result<DiskUsage>(const std::string& path)>;

// One monitor task, a brix::Ticker. Every `period` it reads the usage of `path`; when the used
// percentage is strictly greater than `limitPercent` it logs the low-space line, calls
// `onLimitPassed` once (which stops the processes and the metadata store), logs that it has
// stopped and ends for good. A usage that cannot be read is logged and the watch goes on. An
// exception out of the probe or the callback is a fault: "panic in StartDiskMonitor: " and the
// service ends.
//
// Thread-safety: Start and Stop from one owner thread. The checks run on the shared timer thread
// of brix::Ticker: a check is one statvfs, short as a tick must be. `onLimitPassed` runs there
// too and holds up the other ticks while it stops the processes, which happens once; it may stop
// other Tickers (the processes' timers) but must not call Stop on this monitor.
class DiskMonitor {
 public:
  struct Settings {
    double limitPercent = 85;
    std::chrono::milliseconds period = std::chrono::seconds(60);
    std::string path = "/";
    DiskUsageProbe probe = ReadDiskUsage;
  };

  DiskMonitor(Settings settings, std::function<void()> onLimitPassed);
  ~DiskMonitor();  // Stop
  DiskMonitor(const DiskMonitor&) = delete;
  DiskMonitor& operator=(const DiskMonitor&) = delete;

  // Starts the task; a task that is already watching is stopped first (its timer restarts).
  void Start();
  // Ends the checks and waits for one under way; the task stops nothing itself then. Harmless
  // when not started or already ended.
  void Stop();

  // Number of usage checks made so far (tests wait on it instead of sleeping).
  std::uint64_t ChecksForTest() const;

 private:
  // One tick under the fault guard; false when the task ends (limit passed, or a fault).
  bool tick();
  // One check; true when the limit was passed and the task ends.
  bool check();

  const Settings settings_;
  const std::function<void()> onLimitPassed_;
  mutable std::mutex mu_;
  std::uint64_t checks_ = 0;  // guarded by mu_
  brix::Ticker ticker_;       // declared last: stops before the members above go
};

}  // namespace skelmor::pipeline
