// The service binary as a user meets it: command line, configuration files, signals, exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/child_process.hpp"

namespace skelmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using skelmor::testing::ChildProcess;
using skelmor::testing::Eventually;
using skelmor::testing::ReadFile;
using skelmor::testing::TempDir;
using skelmor::testing::WriteFile;

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_.Path() / "data" / "proc");
    fs::create_directories(work_.Path() / "defaults");
    for (const char* name : {"config.json", "influxdb.json", "app-manifest.json"}) {
      fs::copy_file(fs::path(SKELMOR_DEFAULTS_DIR) / name, work_.Path() / "defaults" / name);
    }
  }

  ChildProcess start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {SKELMOR_BINARY};
    if (args.empty()) args = {"-c", work_.Path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv, work_.Path() / "out.log");
  }

  std::string configText() { return ReadFile(work_.Path() / "data" / "config.json"); }

  TempDir work_;
};

TEST_F(ServiceProcessTest, StopsCleanlyOnSignals) {
  const struct {
    int signal;
    const char* name;
  } kCases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_.Path() / "out.log");
    ChildProcess service = start();
    ASSERT_TRUE(Eventually([&] { return service.ReadLog().find("Start Skelmor") != std::string::npos; }));
    service.Signal(c.signal);
    ASSERT_EQ(service.WaitExit(10s), 0);
    std::string log = service.ReadLog();
    EXPECT_THAT(log, HasSubstr(std::string("Received signal ") + c.name));
    EXPECT_THAT(log, HasSubstr("\t+++ Stop Skelmor v1.3.6 +++"));
  }
}

TEST_F(ServiceProcessTest, FirstStartCopiesTheDefaultConfigOwnerOnly) {
  ChildProcess service = start();
  ASSERT_TRUE(Eventually([&] { return service.ReadLog().find("Start Skelmor") != std::string::npos; }));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.WaitExit(10s), 0);
  std::string log = service.ReadLog();
  EXPECT_THAT(log, HasSubstr("Config file doesn't exist.Loading default config"));
  fs::path cfg = work_.Path() / "data" / "config.json";
  EXPECT_THAT(log, HasSubstr("\t--- Start Skelmor v1.3.6 cfgFile=" + cfg.string() + " --- "));
  EXPECT_EQ(configText(), ReadFile(work_.Path() / "defaults" / "config.json"));
  EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServiceProcessTest, ForcesTheCompactFormatAndKeepsAnUnknownLevelWord) {
  fs::path logFile = work_.Path() / "logs" / "skelmor.log";
  WriteFile(work_.Path() / "data" / "config.json",
            R"({"log_format":"json","log_level":"verbose","mqtt_server_password":"s3cret",)"
            R"("log_file":")" + logFile.string() + R"("})");
  ChildProcess service = start();
  ASSERT_TRUE(Eventually([&] { return ReadFile(logFile).find("Start Skelmor") != std::string::npos; }));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.WaitExit(10s), 0);

  std::string cfg = configText();
  EXPECT_THAT(cfg, HasSubstr(R"("log_level":"verbose")"));
  EXPECT_THAT(cfg, HasSubstr(R"("log_format":"morvik")"));
  // Compact lines: month-day time, level letter, message.
  std::string log = ReadFile(logFile);
  EXPECT_THAT(log, ::testing::ContainsRegex(R"([0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} I 	--- Start Skelmor)"));
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
}

TEST_F(ServiceProcessTest, StartUpFailuresExitWithStatusTwo) {
  const struct {
    const char* name;
    const char* config;  // nullptr: no data/config.json
    bool removeDefaults;
    const char* text;
  } kCases[] = {
      {"no defaults", nullptr, true, "Can't copy config file"},
      {"not json", "{\"log_level\": ", false, "Can't parse config file"},
      {"wrong type", R"({"init_db":"yes"})", false, "Can't parse config file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_.Path() / "out.log");
    fs::remove(work_.Path() / "data" / "config.json");
    if (c.config) WriteFile(work_.Path() / "data" / "config.json", c.config);
    if (c.removeDefaults) fs::remove(work_.Path() / "defaults" / "config.json");
    ChildProcess service = start();
    EXPECT_EQ(service.WaitExit(10s), 2);
    EXPECT_THAT(service.ReadLog(), HasSubstr(c.text));
    if (c.config) {
      EXPECT_EQ(configText(), c.config);  // the file is left untouched
    }
  }
}

TEST_F(ServiceProcessTest, CommandLineOptions) {
  ChildProcess help = start({"-h"});
  EXPECT_EQ(help.WaitExit(10s), 0);
  EXPECT_THAT(help.ReadLog(), HasSubstr("Work dir"));

  fs::remove(work_.Path() / "out.log");
  ChildProcess unknown = start({"-x"});
  EXPECT_EQ(unknown.WaitExit(10s), 2);
  EXPECT_THAT(unknown.ReadLog(), HasSubstr("flag provided but not defined: -x"));

  // Without -c the work directory is the current one.
  ChildProcess here({SKELMOR_BINARY}, work_.Path() / "here.log", work_.Path());
  ASSERT_TRUE(Eventually([&] { return here.ReadLog().find("Start Skelmor") != std::string::npos; }));
  EXPECT_THAT(here.ReadLog(), HasSubstr("cfgFile=data/config.json"));
  here.Signal(SIGTERM);
  EXPECT_EQ(here.WaitExit(10s), 0);
}

}  // namespace
}  // namespace skelmor
