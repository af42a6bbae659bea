// The process-wide leveled logger.
//
// One Logger instance serves the whole process. Its level lives in an atomic, so changing it is
// safe from any thread and nothing is formatted for an entry below the active level: the
// Info()/Debug()/... helpers check the level before they call fmt. Whole lines are written under
// one mutex, so lines from different threads never interleave. The line layout and the output
// are pluggable: the service installs its own formatter and a rotating file at start-up; until
// then entries go to standard error in a plain key=value form at info level.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brix::log {

// Most severe first; an entry is written when its number is at most the logger's level.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace" in any letter case.
std::optional<Level> ParseLevel(std::string_view name);
// The canonical lower-case name ("warning" for Level::Warning).
std::string_view LevelName(Level level);

struct Field {
  std::string key;
  std::string value;
};

// What a formatter receives for one entry.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  std::span<const Field> fields;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Returns the whole line, including its line feed.
  virtual std::string Format(const Entry& entry) const = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // Called with the logger's mutex held, one whole line at a time.
  virtual void Write(std::string_view line) = 0;
};

// Writes to standard error, unbuffered.
class StderrOutput final : public Output {
 public:
  void Write(std::string_view line) override;
};

// Thrown after a panic-level entry is written; the fault guards of long-running tasks catch it.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger {
 public:
  static Logger& Instance();

  bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetOutput(std::unique_ptr<Output> output);

  // Formats and writes one entry if its level is enabled. A fatal entry then ends the process
  // with status 1; a panic entry throws PanicError.
  void Write(Level level, std::string_view message, std::span<const Field> fields = {});

 private:
  Logger();

  std::atomic<int> level_;
  std::mutex mu_;
  std::unique_ptr<Formatter> formatter_;  // guarded by mu_
  std::unique_ptr<Output> output_;        // guarded by mu_
};

template <typename... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  Logger& logger = Logger::Instance();
  if (!logger.Enabled(level)) return;
  logger.Write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Panic(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Panic, f, std::forward<Args>(a)...); }
template <typename... Args>
void Fatal(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Fatal, f, std::forward<Args>(a)...); }
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Error, f, std::forward<Args>(a)...); }
template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Warning, f, std::forward<Args>(a)...); }
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Info, f, std::forward<Args>(a)...); }
template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Debug, f, std::forward<Args>(a)...); }
template <typename... Args>
void Trace(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Trace, f, std::forward<Args>(a)...); }

inline bool Enabled(Level level) { return Logger::Instance().Enabled(level); }

}  // namespace brix::log
