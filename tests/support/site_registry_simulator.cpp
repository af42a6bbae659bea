#include "support/site_registry_simulator.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace skelmor::testing {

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

}  // namespace skelmor::testing
