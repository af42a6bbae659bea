#include "service/app.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/admin.hpp"
#include "brixlib/log.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "model/configs.hpp"
#include "service/command_line.hpp"
#include "service/log_setup.hpp"
#include "service/stop_signals.hpp"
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

// Once only: the orderly stop and the stop signals' last resort may both get here.
void logStopBanner() {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) log::Info("\t+++ Stop Skelmor v{} +++", kVersion);
}

// Ends a started service: the text to standard error, the stop banner, exit status 2.
[[noreturn]] void terminateStarted(const char* text) {
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
  logStopBanner();
  std::_Exit(2);
}

// Shutdown: the pipeline first, then the Admin API; either may be absent when a stop request
// cut start-up short.
int shutDown(pipeline::Integration* integration, api::AdminApi* adminApi) {
  if (integration) integration->Deinit();
  if (adminApi) adminApi->Stop();
  logStopBanner();
  return 0;
}

}  // namespace

int Run(int argc, char** argv, RunOptions options) {
  // Before any thread starts: every thread inherits the blocked stop signals, and a signal at any
  // moment of start-up is taken.
  StopSignals signals(options.stopGrace, logStopBanner);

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
  if (signals.StopRequested()) return shutDown(nullptr, nullptr);

  options.integration.stop = signals.Token();
  std::unique_ptr<pipeline::Integration> integration =
      pipeline::Integration::Boot(configs, std::move(options.integration));
  if (signals.StopRequested()) return shutDown(integration.get(), nullptr);
  if (!integration) {
    log::Error("Can't initialize integration");
    if (signals.WaitFor(options.bootFailurePause)) return shutDown(nullptr, nullptr);
    terminateStarted("Can't initialize integration");
  }

  // The Admin API's connection gives up its connect attempts on a stop request too.
  options.adminApi.transportSetup =
      brix::CancelStartOn(signals.Token(), std::move(options.adminApi.transportSetup));
  api::AdminApi adminApi(*integration, configs, std::move(options.adminApi));
  auto started = adminApi.Start();
  if (signals.StopRequested()) return shutDown(integration.get(), &adminApi);
  if (!started) {
    log::Error("Can't start admin api err:{}", started.error());
    terminateStarted("Can't start admin api");
  }

  signals.Wait();
  return shutDown(integration.get(), &adminApi);
}

}  // namespace skelmor::service
