/*
 * Reads how full a file system is and runs a periodic check that fires a callback once the used
 * share passes the limit. Each timer tick runs tick, which wraps check in the fault guard, and the
 * boolean it returns tells the ticker whether to go on. The mutex covers only the check counter,
 * so it is not held while the probe or the callback runs.
 */
#include "pipeline/disk_monitor.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <utility>

#include "brixlib/log.hpp"
#include "pipeline/aggregation/fault_guard.hpp"
#include "utils/utils.hpp"

namespace skelmor::pipeline {
namespace {
namespace log = brix::log;
}  // namespace

double DiskUsage::UsedPercent() const {
  // In floating point: used + available may not fit 64 bits on a huge file system.
  const double total = static_cast<double>(used) + static_cast<double>(available);
  if (total == 0) return 0;
  return static_cast<double>(used) / total * 100;
}

brix::Result<DiskUsage> ReadDiskUsage(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) {
    return brix::Fail(utils::SystemError("statvfs", path, errno));
  }
  // The block counts are in f_frsize units; f_bsize stands in when the system reports a fragment
  // size of 0.
  const std::uint64_t blockSize = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  return DiskUsage{.used = (static_cast<std::uint64_t>(fs.f_blocks) - fs.f_bfree) * blockSize,
                   .available = static_cast<std::uint64_t>(fs.f_bavail) * blockSize};
}

DiskMonitor::DiskMonitor(Settings settings, std::function<void()> onLimitPassed)
    : settings_(std::move(settings)), onLimitPassed_(std::move(onLimitPassed)) {}

DiskMonitor::~DiskMonitor() { Stop(); }

void DiskMonitor::Start() {
  Stop();
  ticker_ = brix::Ticker(settings_.period, [this] { return tick(); });
}

void DiskMonitor::Stop() { ticker_.Stop(); }

std::uint64_t DiskMonitor::ChecksForTest() const {
  std::lock_guard lock(mu_);
  return checks_;
}

bool DiskMonitor::tick() {
  // The Ticker lets a stop win over a check that falls due at the same moment.
  bool ended = false;
  const bool guarded = aggregation::RunGuarded("panic in StartDiskMonitor: ", [&] {
    ended = check();
    // Counted after the check returns, so a waiting test sees finished checks only.
    std::lock_guard lock(mu_);
    ++checks_;
  });
  return guarded && !ended;
}

bool DiskMonitor::check() {
  auto usage = settings_.probe(settings_.path);
  if (!usage) {
    log::Error("<vmeta> Disk monitor failed to obtain disk usage .Error :{}", usage.error());
    return false;
  }
  const double percent = usage->UsedPercent();
  // Strict and negated: with a limit of 85, exactly 85.0 goes on watching, and so does a NaN
  // percentage.
  if (!(percent > settings_.limitPercent)) return false;
  log::Error("!!!!! DISK LOW SPACE !!!! Stopping all processes . Disk usage = {:f}", percent);
  onLimitPassed_();
  log::Error("!!!!! DISK MONITOR HAS STOPPED !!!! ");
  return true;
}

}  // namespace skelmor::pipeline
