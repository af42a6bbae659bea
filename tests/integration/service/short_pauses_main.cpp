// The service binary's main sequence (service::Run) with the writer's retry pause and its probe
// pause at 100 ms instead of 5 s, so that tests reach LOST_CONNECTION and replay within a second.
#include <chrono>

#include "service/app.hpp"

int main(int argc, char** argv) {
  skelmor::service::RunOptions options;
  options.integration.process.writer.retryPause = std::chrono::milliseconds(100);
  options.integration.process.writer.probePause = std::chrono::milliseconds(100);
  return skelmor::service::Run(argc, argv, std::move(options));
}
