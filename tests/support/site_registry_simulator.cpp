/*
 * Provides one broker and one simulator process for a whole test binary. SetUp starts the broker
 * first, because the simulator needs its URI, and then waits for the ready text in the simulator's
 * log. The broker lives in a function-local static that TearDown empties, so tests may ask for it
 * only between the two.
 */
#include "support/site_registry_simulator.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace skelmor::testing {
namespace {

std::unique_ptr<MosquittoBroker>& sharedBroker() {
  static std::unique_ptr<MosquittoBroker> broker;
  return broker;
}

}  // namespace

ChildProcess StartSiteRegistrySimulator(const std::string& binary, const std::string& siteFile,
                                        const std::string& brokerUri,
                                        const std::filesystem::path& logFile) {
  if (binary.empty()) throw std::runtime_error("the tools folder is not part of the build");
  ChildProcess simulator({binary, "--broker", brokerUri, "--site", siteFile}, logFile);
  if (!Eventually(
          [&] { return simulator.ReadLog().find("simulator ready") != std::string::npos; })) {
    std::string log = simulator.ReadLog();
    simulator.Stop();
    throw std::runtime_error(fmt::format("site registry simulator not ready:\n{}", log));
  }
  return simulator;
}

void RegistryEnvironment::SetUp() {
  sharedBroker() = std::make_unique<MosquittoBroker>();
  sharedBroker()->Start();
  simulator_ = StartSiteRegistrySimulator(binary_, siteFile_, sharedBroker()->Uri(),
                                          dir_.Path() / "simulator.log");
}

void RegistryEnvironment::TearDown() {
  // The simulator is stopped while its broker is still up, and an exit status other than 0 counts
  // as a test failure.
  EXPECT_EQ(simulator_.Stop(), 0);
  sharedBroker().reset();
}

MosquittoBroker& RegistryEnvironment::Broker() { return *sharedBroker(); }

}  // namespace skelmor::testing
