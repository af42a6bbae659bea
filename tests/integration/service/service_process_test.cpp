// The service binary as a user meets it: command line, configuration files, signals, exit codes.
// The pipeline boots with processes that are not started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "service_fixture.hpp"
#include "support/child_process.hpp"

namespace skelmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using skelmor::testing::ChildProcess;
using skelmor::testing::Eventually;
using skelmor::testing::ReadFile;
using skelmor::testing::TempDir;
using skelmor::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// No influxd is registered beside the broker and simulator, because the base SetUp leaves the
// processes with Autostart off.
[[maybe_unused]] auto* const kServers =
    ::testing::AddGlobalTestEnvironment(skelmor::testing::NewServiceEnvironment());

using ServiceProcessTest = skelmor::testing::ServiceTest;

TEST_F(ServiceProcessTest, StopsCleanlyOnSignals) {
  const struct {
    int signal;
    // The name is the word the service logs for the signal; it also labels the case in a failure.
    const char* name;
  } kCases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Otherwise the lines of the SIGTERM run could satisfy the wait of the SIGINT run. In the
    // first round there is no file yet, and fs::remove then just returns false.
    fs::remove(work_.Path() / "out.log");
    ChildProcess service = start();
    // Waits for the process to be created, not merely for the service to start: the shutdown
    // message checked below is about process 1 and needs it to exist.
    ASSERT_TRUE(Eventually([&] {
      return service.ReadLog().find("<boot> Create process ID=1") != std::string::npos;
    })) << service.ReadLog();
    service.Signal(c.signal);
    // Status 0 shows that the service handled the signal itself; a child killed by a signal is
    // reported as 128 plus its number.
    ASSERT_EQ(service.WaitExit(10s), 0);
    std::string log = service.ReadLog();
    EXPECT_THAT(log, HasSubstr(std::string("Received signal ") + c.name));
    // The pipeline is shut down: the process that never started says so.
    EXPECT_THAT(log, HasSubstr("Deinit stop process ID=1 err: process ID=1 isn't running"));
    EXPECT_THAT(log, HasSubstr("\t+++ Stop Skelmor v1.3.6 +++"));
  }
}

// SetUp writes defaults/config.json but no data/config.json, so this start has to take the copying
// path.
TEST_F(ServiceProcessTest, FirstStartCopiesTheDefaultConfigOwnerOnly) {
  ChildProcess service = start();
  ASSERT_TRUE(
      Eventually([&] { return service.ReadLog().find("Start Skelmor") != std::string::npos; }));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.WaitExit(10s), 0);
  std::string log = service.ReadLog();
  EXPECT_THAT(log, HasSubstr("Config file doesn't exist.Loading default config"));
  fs::path cfg = work_.Path() / "data" / "config.json";
  EXPECT_THAT(log, HasSubstr("\t--- Start Skelmor v1.3.6 cfgFile=" + cfg.string() + " --- "));
  EXPECT_EQ(configText(), ReadFile(work_.Path() / "defaults" / "config.json"));
  // The mask drops the set-user-ID, set-group-ID and sticky bits, leaving the ordinary permissions
  // to equal 0600.
  EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServiceProcessTest, ForcesTheCompactFormatAndKeepsAnUnknownLevelWord) {
  // SetUp creates no "logs" directory, so the wait below also depends on the service making it.
  fs::path logFile = work_.Path() / "logs" / "skelmor.log";
  // The Admin API connects to the test broker before the service waits for its signal.
  WriteFile(work_.Path() / "data" / "config.json",
            R"({"log_format":"json","log_level":"verbose","mqtt_server_username":"skelmor",)"
            R"("mqtt_server_password":"s3cret",)"
            R"("mqtt_server_uri":")" +
                skelmor::testing::RegistryEnvironment::Broker().Uri() + R"(","log_file":")" +
                logFile.string() + R"("})");
  ChildProcess service = start();
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(logFile).find("Start Skelmor") != std::string::npos; }));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.WaitExit(10s), 0);

  // Read after the exit to see what the service wrote back: the "json" format given above has been
  // replaced, while the level word is kept as it was.
  std::string cfg = configText();
  EXPECT_THAT(cfg, HasSubstr(R"("log_level":"verbose")"));
  EXPECT_THAT(cfg, HasSubstr(R"("log_format":"morvik")"));
  // Compact lines: month-day time, level letter, message.
  std::string log = ReadFile(logFile);
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       R"([0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} I 	--- Start Skelmor)"));
  // The password is set in the configuration above, so this checks that it isn't echoed to the
  // log.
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
    // The removal isn't undone for the following cases. They don't need the defaults, since each
    // supplies its own data/config.json and fails while that is parsed.
    if (c.removeDefaults) fs::remove(work_.Path() / "defaults" / "config.json");
    ChildProcess service = start();
    // No signal is sent: the service has to give up by itself within the time limit.
    EXPECT_EQ(service.WaitExit(10s), 2);
    EXPECT_THAT(service.ReadLog(), HasSubstr(c.text));
    if (c.config) {
      EXPECT_EQ(configText(), c.config);  // the file is left untouched
    }
  }
}

TEST_F(ServiceProcessTest, CommandLineOptions) {
  // Passing arguments replaces the "-c" and work directory that start() adds by default, so the
  // option is tested alone.
  ChildProcess help = start({"-h"});
  EXPECT_EQ(help.WaitExit(10s), 0);
  EXPECT_THAT(help.ReadLog(), HasSubstr("Work dir"));

  // The next child logs to the same path, so the help text is cleared away first.
  fs::remove(work_.Path() / "out.log");
  ChildProcess unknown = start({"-x"});
  EXPECT_EQ(unknown.WaitExit(10s), 2);
  EXPECT_THAT(unknown.ReadLog(), HasSubstr("flag provided but not defined: -x"));

  // Without -c the work directory is the current one.
  ChildProcess here({SKELMOR_BINARY}, work_.Path() / "here.log", work_.Path());
  ASSERT_TRUE(
      Eventually([&] { return here.ReadLog().find("Start Skelmor") != std::string::npos; }));
  // The path is relative here, whereas a start with -c logs the full path under the work
  // directory.
  EXPECT_THAT(here.ReadLog(), HasSubstr("cfgFile=data/config.json"));
  here.Signal(SIGTERM);
  EXPECT_EQ(here.WaitExit(10s), 0);
}

}  // namespace
}  // namespace skelmor
