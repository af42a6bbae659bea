#include "service/app.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "api/admin.hpp"
#include "brixlib/log.hpp"
#include "model/configs.hpp"
#include "service/command_line.hpp"
#include "service/log_setup.hpp"
#include "utils/utils.hpp"

namespace skelmor::service {
namespace {

namespace log = brix::log;

// Ends start-up: the text goes to standard error and the process exits with status 2.
[[noreturn]] void terminate(const char* text) {
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
  std::_Exit(2);
}

void logStopBanner() { log::Info("\t+++ Stop Skelmor v{} +++", kVersion); }

// Ends a started service: the text to standard error, the stop banner, exit status 2.
[[noreturn]] void terminateStarted(const char* text) {
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
  logStopBanner();
  std::_Exit(2);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

}  // namespace

int Run(int argc, char** argv, RunOptions options) {
  // Block the stop signals before any thread starts, so every thread inherits the mask and the
  // main thread alone receives them through sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int exitStatus = 0;
  auto commandLine = ParseCommandLine(argc, argv, exitStatus);
  if (!commandLine) return exitStatus;

  namespace fs = std::filesystem;
  const std::string& workDir = commandLine->workDirectory;
  std::string configPath = (fs::path(workDir) / "data" / "config.json").lexically_normal();

  if (!utils::FileExists(configPath)) {
    log::Warn("Config file doesn't exist.Loading default config");
    std::string defaults = (fs::path(workDir) / "defaults" / "config.json").lexically_normal();
    if (!utils::CopyFile(defaults, configPath)) terminate("Can't copy config file");
  }

  model::Configs configs(configPath, workDir);
  if (!configs.LoadFromFile()) terminate("Can't parse config file");
  if (configs.LogFormat != "morvik") {
    configs.LogFormat = "morvik";
    (void)configs.SaveToFile();  // start-up goes on with the compact format either way
  }

  SetupLog(configs.LogFile, configs.LogLevel, configs.LogFormat);
  log::Info("\t--- Start Skelmor v{} cfgFile={} --- ", kVersion, configPath);

  std::unique_ptr<tsdb::Integration> integration =
      tsdb::Integration::Boot(configs, std::move(options.integration));
  if (!integration) {
    log::Error("Can't initialize integration");
    std::this_thread::sleep_for(options.bootFailurePause);
    terminateStarted("Can't initialize integration");
  }

  api::AdminApi adminApi(*integration, configs, std::move(options.adminApi));
  if (auto started = adminApi.Start(); !started) {
    log::Error("Can't start admin api err:{}", started.error());
    terminateStarted("Can't start admin api");
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  log::Info("Received signal {}", signalName(sig));

  // Shutdown: the pipeline first, then the Admin API.
  integration->Deinit();
  adminApi.Stop();

  logStopBanner();
  return 0;
}

}  // namespace skelmor::service
