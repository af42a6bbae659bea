/*
 * Reads the storage write compression from the environment before the service runs, so that an
 * error there ends the process before start-up begins.
 */
#include <cstdio>

#include "pipeline/storage_factory.hpp"
#include "service/app.hpp"

int main(int argc, char** argv) {
  skelmor::service::RunOptions options;
  auto compression = skelmor::pipeline::WriteCompressionFromEnvironment();
  if (!compression) {
    std::fprintf(stderr, "%s\n", compression.error().Text().c_str());
    return 2;
  }
  options.integration.process.storageFactory = skelmor::pipeline::StorageFactoryWith(*compression);
  return skelmor::service::Run(argc, argv, std::move(options));
}
