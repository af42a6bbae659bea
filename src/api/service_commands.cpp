// The log level, the app manifest and the database configuration commands.
#include <filesystem>

#include "api/admin.hpp"
#include "brixlib/log.hpp"
#include "model/manifest.hpp"

namespace skelmor::api {
namespace log = brix::log;

// Returns nullptr on every path, so the outcome shows only in the log. The running logger changes
// before the file is written, so a failed save leaves the new level in force for this run.
brix::BrixMessagePtr AdminApi::handleSetLogLevel(const Request& request) {
  auto name = request.GetStringValue();
  if (!name) {
    log::Error("Failed to set log level er: {}", name.error());
    return nullptr;
  }
  // Parsing comes before any change, so an unknown name leaves both the logger and the
  // configuration as they were.
  auto level = log::ParseLevel(*name);
  if (!level) {
    log::Error("Failed to update log level.Err: not a valid log level: {:?}", *name);
    return nullptr;
  }
  log::Logger::Instance().SetLevel(*level);
  // Stored as sent; the level is read back without regard to letter case at the next start.
  configs.LogLevel = *name;
  if (auto saved = configs.SaveToFile(); !saved) {
    log::Error("Failed to save config file: {}", saved.error());
  } else {
    log::Info("Log level updated to = {}", log::LevelName(*level));
  }
  return nullptr;
}

// The file is read again for each request, so an edited manifest is served without a restart.
// Normalizing the path turns a work directory of "./" into "defaults/app-manifest.json".
brix::BrixMessagePtr AdminApi::handleGetManifest(const Request& request) {
  std::string path =
      (std::filesystem::path(configs.WorkDirectory) / "defaults" / "app-manifest.json")
          .lexically_normal()
          .string();
  model::Manifest manifest;
  if (auto loaded = manifest.LoadFromFile(path); !loaded) {
    log::Error("Failed to load manifest file err: {}", loaded.error());
    return nullptr;
  }
  return NewReply(std::string(kManifestReport), brix::kVTypeObject, brix::EncodeJson(manifest),
                  request);
}

brix::BrixMessagePtr AdminApi::handleGetConfigs(const Request&) {
  log::Warn("Getting TSDB configs not implemented yet");
  return nullptr;
}

}  // namespace skelmor::api
