// Captures the process-wide logger's lines for a test: "<level> <message>" per line.
//
// Installs itself on construction and puts standard error back on destruction. Lines may come
// from any thread; the accessors are thread-safe.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/log.hpp"

namespace skelmor::testing {

class LogCapture {
 public:
  explicit LogCapture(brix::log::Level level = brix::log::Level::Trace) {
    auto& logger = brix::log::Logger::Instance();
    logger.SetFormatter(std::make_unique<LevelMessageFormatter>());
    logger.SetOutput(std::make_unique<Sink>(shared_));
    logger.SetLevel(level);
  }
  ~LogCapture() {
    auto& logger = brix::log::Logger::Instance();
    logger.SetOutput(std::make_unique<brix::log::StderrOutput>());
    logger.SetLevel(brix::log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(shared_->mu);
    return shared_->lines;
  }
  // Number of lines that contain `fragment`.
  std::size_t Count(std::string_view fragment) const {
    std::lock_guard lock(shared_->mu);
    return static_cast<std::size_t>(
        std::count_if(shared_->lines.begin(), shared_->lines.end(),
                      [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
  }
  bool Contains(std::string_view fragment) const { return Count(fragment) > 0; }
  void Clear() {
    std::lock_guard lock(shared_->mu);
    shared_->lines.clear();
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  class Sink final : public brix::log::Output {
   public:
    explicit Sink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void Write(std::string_view line) override {
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lock(shared_->mu);
      shared_->lines.emplace_back(line);
    }

   private:
    std::shared_ptr<Shared> shared_;
  };
  class LevelMessageFormatter final : public brix::log::Formatter {
   public:
    std::string Format(const brix::log::Entry& e) const override {
      return std::string(brix::log::LevelName(e.level)) + " " + std::string(e.message) + "\n";
    }
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace skelmor::testing
