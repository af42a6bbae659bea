/*
 * Runs helper processes for tests and offers the port, directory and file helpers that go with
 * them. The constructor forks and executes the program; after that WaitExit is the one place that
 * reaps the child and records its status, and Running, Stop and the destructor go through it. The
 * recorded status also tells the other methods that the PID is no longer theirs to signal.
 */
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace skelmor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess::ChildProcess(std::vector<std::string> argv, fs::path logFile, fs::path workDir)
    : logFile_(std::move(logFile)) {
  // The pointers refer to the strings in argv, which must stay unchanged until the exec. The list
  // is built before the fork, so the child need not allocate memory for it. execvp needs the null
  // pointer at the end.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test binary that dies without stopping its servers takes them along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The log is opened before the chdir, so a relative log path counts from the parent's
    // directory, while a relative program path with a slash counts from workDir.
    int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    // _exit ends the child without running the exit handlers or flushing the stream buffers it
    // copied from the test program. The parent sees a failed start only as exit status 127.
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still held here is stopped first, or nothing would be left to reap it. The source
    // ends up with PID -1, so its destructor signals nothing.
    if (pid_ > 0 && !exitStatus_) Stop();
    pid_ = std::exchange(other.pid_, -1);
    exitStatus_ = std::exchange(other.exitStatus_, std::nullopt);
    logFile_ = std::move(other.logFile_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exitStatus_) Stop();
}

bool ChildProcess::Running() { return pid_ > 0 && !WaitExit(0ms).has_value(); }

void ChildProcess::Signal(int signal) {
  // Once the child is reaped the system may give its PID to another process, and kill with -1
  // would reach every process the user may signal.
  if (pid_ > 0 && !exitStatus_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from the recorded status.
  if (exitStatus_ || pid_ <= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    if (r < 0) {
      exitStatus_ = -1;
      return exitStatus_;
    }
    // The deadline is checked after waitpid, so a timeout of 0 still polls once; Running depends
    // on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  Signal(SIGTERM);
  if (auto status = WaitExit(grace)) return *status;
  Signal(SIGKILL);
  return WaitExit(10s).value_or(-1);
}

std::string ChildProcess::ReadLog() const { return ReadFile(logFile_); }

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return Eventually(
      [port] {
        // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
        // another try.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
      },
      timeout, 20ms);
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the path is taken from pattern after the
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With the error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace skelmor::testing
