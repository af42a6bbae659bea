#include "service/log_setup.hpp"

#include <memory>

#include "brixlib/log.hpp"
#include "service/morvik_formatter.hpp"
#include "service/rotating_file_writer.hpp"

namespace skelmor::service {

void SetupLog(const std::string& logFile, const std::string& level, const std::string& /*format*/) {
  // The format name is always "morvik" by now; start-up forces it.
  auto& logger = brix::log::Logger::Instance();
  logger.SetFormatter(std::make_unique<MorvikFormatter>());
  logger.SetLevel(brix::log::ParseLevel(level).value_or(brix::log::Level::Debug));
  if (logFile.empty()) {
    logger.SetOutput(std::make_unique<brix::log::StderrOutput>());
  } else {
    logger.SetOutput(std::make_unique<RotatingFileWriter>(logFile));
  }
}

}  // namespace skelmor::service
