// Starting and stopping helper processes for tests: real servers, the service binary, tools.
//
// A ChildProcess owns exactly one PID it started; Stop() signals that PID only, then reaps it.
// Output goes to a log file so a failing test can show what the server said.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace skelmor::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `argv` with stdout and stderr appended to `logFile`, in `workDir` when given.
  ChildProcess(std::vector<std::string> argv, std::filesystem::path logFile,
               std::filesystem::path workDir = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  bool Running();
  // Sends `signal` to the child (SIGTERM by default).
  void Signal(int signal);
  // Waits up to `timeout` for the child to end; its exit status (or 128 + signal) when it did.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // SIGTERM, a grace period, then SIGKILL; returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  const std::filesystem::path& LogFile() const { return logFile_; }
  std::string ReadLog() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::filesystem::path logFile_;
};

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

// True once something accepts TCP connections on 127.0.0.1:port, within `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// A fresh directory under the system's temporary directory, removed with its content on
// destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "skelmor-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes `content` to `path`, replacing it, creating parent directories.
void WriteFile(const std::filesystem::path& path, const std::string& content);

// Polls `condition` until it holds or `timeout` passes; returns its last value.
template <typename Condition>
bool Eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace skelmor::testing
