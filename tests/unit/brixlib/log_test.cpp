/*
 * Checks the logger's level filter, output, panic and fatal paths, and its use from several
 * threads. The fixture puts a plain formatter and a capturing output into the one shared Logger,
 * so a log call ends up as a string in the fixture's vector. Because the logger outlives each
 * test, the fixture also has to put another output back.
 */
#include "brixlib/log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brix::log {
namespace {

// Collects whole lines; a formatter that counts how often it was asked to format.
class CaptureOutput final : public Output {
 public:
  // The vector is borrowed: it must outlive this output, which the logger owns.
  explicit CaptureOutput(std::vector<std::string>* lines) : lines_(lines) {}
  void Write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::vector<std::string>* lines_;
};

class MessageFormatter final : public Formatter {
 public:
  std::string Format(const Entry& e) const override {
    std::string line(e.message);
    for (const Field& f : e.fields) line += " " + f.key + "=" + f.value;
    return line + "\n";
  }
};

struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace brix::log

// A specialization has to stand in a namespace that encloses fmt and come before the first call
// that formats a Counted, so brix::log is closed and reopened around it. Parsing of the braces is
// inherited from the int formatter.
template <>
struct fmt::formatter<brix::log::Counted> : fmt::formatter<int> {
  auto format(const brix::log::Counted& c, fmt::format_context& ctx) const {
    // Counts first and then prints the new count, so the first formatting gives 1.
    ++*c.formatted;
    return fmt::formatter<int>::format(*c.formatted, ctx);
  }
};

namespace brix::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Instance().SetFormatter(std::make_unique<MessageFormatter>());
    Logger::Instance().SetOutput(std::make_unique<CaptureOutput>(&lines_));
    Logger::Instance().SetLevel(Level::Info);
  }
  // Replaces the capturing output before lines_ is destroyed, so no later log call writes through
  // a dangling pointer.
  void TearDown() override {
    Logger::Instance().SetOutput(std::make_unique<StderrOutput>());
    Logger::Instance().SetLevel(Level::Info);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LevelNamesAnyCase) {
  const struct {
    const char* name;
    std::optional<Level> want;
  } kCases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"error", Level::Error},
      {"warn", Level::Warning}, {"Warning", Level::Warning}, {"Info", Level::Info},
      {"debug", Level::Debug}, {"TRACE", Level::Trace}, {"", std::nullopt},
      {"verbose", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLevel(c.name), c.want);
  }
}

TEST_F(LogTest, EntriesBelowTheLevelAreNeitherWrittenNorFormatted) {
  int formatted = 0;
  Debug("debug {}", Counted{&formatted});
  Info("info {}", Counted{&formatted});
  // One formatting after two calls shows that the Debug argument was dropped before its formatter
  // ran.
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "info 1\n");

  Logger::Instance().SetLevel(Level::Trace);
  Trace("trace");
  EXPECT_EQ(lines_.back(), "trace\n");
}

TEST_F(LogTest, PanicWritesThenThrowsAndFieldsReachTheFormatter) {
  EXPECT_THROW(Panic("gone {}", 1), PanicError);
  EXPECT_EQ(lines_.back(), "gone 1\n");
  Field fields[] = {{"key1", "a"}, {"key2", "b"}};
  Logger::Instance().Write(Level::Warning, "with fields", fields);
  EXPECT_EQ(lines_.back(), "with fields key1=a key2=b\n");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
  {
    // The inner scope matters: each jthread joins when the vector is destroyed, so the lines are
    // read only after 4 x 200 = 800 writes are done.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Info("writer={} line={} {}", t, i, std::string(64, 'x'));
      });
    }
  }
  ASSERT_EQ(lines_.size(), 800u);
  for (const auto& line : lines_) {
    EXPECT_EQ(line.find("writer="), 0u);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(LogDeathTest, FatalWritesThenExitsWithStatusOne) {
  // Stays outside LogTest because EXPECT_EXIT matches the text against the child process's stderr,
  // where a captured line would not appear.
  EXPECT_EXIT(Fatal("main msg queue stuck"), ::testing::ExitedWithCode(1), "main msg queue stuck");
}

}  // namespace
}  // namespace brix::log
