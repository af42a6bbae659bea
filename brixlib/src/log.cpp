/*
 * Filters, formats and writes log entries through one process-wide Logger. Write builds an entry,
 * lets the current formatter turn it into a line and passes that to the current output, both under
 * the mutex that also guards their replacement. Fatal and Panic entries then end the process or
 * throw.
 */
#include "brixlib/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "brixlib/time_text.hpp"

namespace brix::log {
namespace {

// The position of a name is the numeric value of its Level: ParseLevel casts the index and
// LevelName indexes by the level, so the order must follow the enum.
constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above
           // 0x7F may be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The form used before the service installs its own: time="..." level=info msg="...".
class PlainFormatter final : public Formatter {
 public:
  std::string Format(const Entry& entry) const override {
    std::string line = fmt::format("time=\"{}\" level={} msg=\"{}\"",
                                   FormatRFC3339(entry.time, Zone::Local, Fraction::None),
                                   LevelName(entry.level), entry.message);
    for (const Field& f : entry.fields) line += fmt::format(" {}={}", f.key, f.value);
    line += '\n';
    return line;
  }
};

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  if (equalsIgnoreCase(name, "warn")) return Level::Warning;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (equalsIgnoreCase(name, kLevelNames[i])) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  auto i = static_cast<std::size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : "unknown";
}

void StderrOutput::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    // A short write goes on with the remaining bytes; an error or a zero return drops the rest of
    // the line.
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

Logger::Logger()
    : level_(static_cast<int>(Level::Info)),
      formatter_(std::make_unique<PlainFormatter>()),
      output_(std::make_unique<StderrOutput>()) {}

Logger& Logger::Instance() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static Logger* instance = new Logger();
  return *instance;
}

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  // Write holds the same lock while it uses the formatter, so the old one is never destroyed in
  // the middle of a line.
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::unique_ptr<Output> output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void Logger::Write(Level level, std::string_view message, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  // The entry is built from views of the caller's message and fields, so a formatter must not keep
  // it beyond the call.
  Entry entry{std::chrono::system_clock::now(), level, message, fields};
  {
    std::lock_guard lock(mu_);
    output_->Write(formatter_->Format(entry));
  }
  // Done after the block has released the lock, so the exception leaves the logger usable. _Exit
  // runs no static destructors or atexit handlers.
  if (level == Level::Fatal) std::_Exit(1);
  if (level == Level::Panic) throw PanicError(std::string(message));
}

}  // namespace brix::log
