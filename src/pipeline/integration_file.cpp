// The process configuration file: loading, creating from the defaults, saving.
#include <system_error>

#include "brixlib/log.hpp"
#include "brixlib/object_decoder.hpp"
#include "pipeline/integration.hpp"
#include "model/json_file.hpp"

namespace skelmor::pipeline {
namespace {

namespace log = brix::log;

brix::Result<std::string> encodeList(const std::optional<std::vector<ProcessConfig>>& list) {
  try {
    return brix::EncodeJson(list).dump();
  } catch (const nlohmann::json::exception& e) {
    return brix::Fail("encode process configs: {}", e.what());
  }
}

}  // namespace

void Integration::Init() {
  storeFullPath_ =
      (std::filesystem::path(workDir_) / "data" / "proc" / fmt::format("{}.json", kName))
          .lexically_normal();
}

brix::Result<void> Integration::LoadConfig() {
  std::error_code ec;
  if (!std::filesystem::exists(storeFullPath_, ec)) {
    auto defaults = GetDefaultIntegrConfig(workDir_);
    if (!defaults) log::Error("Load default config err: {}", defaults.error());
    {
      std::lock_guard lock(listMutex_);
      processConfigs_ = defaults ? std::optional(std::move(*defaults)) : std::nullopt;
    }
    log::Info("Integration configuration is loaded from default");
    return SaveConfigs();
  }

  auto text = model::ReadWholeFile(storeFullPath_.string());
  if (!text) {
    log::Error("Load integration={} config unmarshall err: {}", storeFullPath_.string(),
               text.error());
    return std::unexpected(text.error());
  }
  // Decoded into a fresh list, so a file holding null leaves the list absent.
  std::optional<std::vector<ProcessConfig>> list;
  if (auto decoded = brix::DecodeJson(*text, list); !decoded) {
    log::Error("Load integration config unmarshall err :{}", decoded.error());
    return decoded;
  }
  std::lock_guard lock(listMutex_);
  processConfigs_ = std::move(list);
  return {};
}

brix::Result<void> Integration::SaveConfigs() {
  if (storeFullPath_.empty()) {
    log::Error("<vmeta> Save to disk was skipped storeFullPath empty");
    return {};
  }
  std::uint64_t version = 0;
  auto text = encodeList(currentList(&version));
  if (!text) return std::unexpected(text.error());

  std::lock_guard lock(configSaveMutex_);
  // Two saves racing past the list lock: the copy taken later is the one that stays.
  if (version < savedVersion_) return {};
  savedVersion_ = version;
  return model::WritePrivateFile(storeFullPath_.string(), *text);
}

std::optional<std::vector<ProcessConfig>> Integration::currentList(std::uint64_t* version) const {
  // A process created from the list shares its record with it, so what the process changed in
  // its record (Start's SaveInterval and BatchMaxSize) is saved too.
  std::vector<ProcessConfig> tracked;
  for (const Entry& entry : snapshot()) {
    if (entry.tracksListRecord) tracked.push_back(entry.process->Config());
  }
  std::lock_guard lock(listMutex_);
  if (version) *version = ++listVersion_;
  auto list = processConfigs_;
  if (!list) return list;
  for (ProcessConfig& current : tracked) {
    for (ProcessConfig& record : *list) {
      if (record.ID == current.ID) {
        record = std::move(current);
        break;
      }
    }
  }
  return list;
}

std::optional<std::vector<ProcessConfig>> Integration::ProcessConfigs() const {
  return currentList();
}

}  // namespace skelmor::pipeline
