// The site registry simulator from tools/ as the hub core service of a test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/mosquitto_broker.hpp"

namespace skelmor::testing {

// Starts `binary` (the simulator) on `brokerUri` serving `siteFile`, its output in `logFile`, and
// waits until it reports itself ready; throws std::runtime_error with its log when it does not
// within 10 s. Stop the returned process by its PID (Stop()) when done.
ChildProcess StartSiteRegistrySimulator(const std::string& binary, const std::string& siteFile,
                                        const std::string& brokerUri,
                                        const std::filesystem::path& logFile);

// A broker with the simulator on it, for a whole test binary:
//   static auto* const kServers = ::testing::AddGlobalTestEnvironment(
//       new RegistryEnvironment(SITE_REGISTRY_SIMULATOR, SAMPLE_SITE_FILE));
// Tests reach the broker through RegistryEnvironment::Broker().
class RegistryEnvironment : public ::testing::Environment {
 public:
  RegistryEnvironment(std::string simulatorBinary, std::string siteFile)
      : binary_(std::move(simulatorBinary)), siteFile_(std::move(siteFile)) {}
  void SetUp() override;
  void TearDown() override;
  static MosquittoBroker& Broker();

 private:
  std::string binary_;
  std::string siteFile_;
  TempDir dir_;
  ChildProcess simulator_;
};

}  // namespace skelmor::testing
