#include "model/configs.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <variant>

#include <nlohmann/json.hpp>

#include "brixlib/log.hpp"
#include "brixlib/value_text.hpp"
#include "model/json_file.hpp"
#include "utils/utils.hpp"

namespace skelmor::model {
namespace {

using Member = std::variant<std::string Configs::*, bool Configs::*, double Configs::*>;

struct Key {
  const char* name;
  Member member;
};

// The file's keys in the order they are written.
const Key kKeys[] = {
    {"instance_address", &Configs::InstanceAddress},
    {"mqtt_server_uri", &Configs::MqttServerURI},
    {"mqtt_server_username", &Configs::MqttUsername},
    {"mqtt_server_password", &Configs::MqttPassword},
    {"mqtt_client_id_prefix", &Configs::MqttClientIdPrefix},
    {"log_file", &Configs::LogFile},
    {"log_level", &Configs::LogLevel},
    {"log_format", &Configs::LogFormat},
    {"init_db", &Configs::InitDb},
    {"disable_disk_monitor", &Configs::DisableDiskMonitor},
    {"disk_monitor_shutdown_limit", &Configs::DiskMonitorShutdownLimit},
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member's value in the document: the exact key wins, otherwise the last key that matches
// without regard to letter case.
const nlohmann::json* findKey(const nlohmann::json& doc, std::string_view name) {
  if (auto it = doc.find(name); it != doc.end()) return &*it;
  const nlohmann::json* found = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (equalsIgnoreCase(it.key(), name)) found = &it.value();
  }
  return found;
}

}  // namespace

std::string Configs::ToJson() const {
  std::string out = "{";
  for (const Key& key : kKeys) {
    if (out.size() > 1) out += ',';
    out += nlohmann::json(key.name).dump();
    out += ':';
    std::visit(
        [&](auto member) {
          const auto& value = this->*member;
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::string>) {
            out += nlohmann::json(value).dump();
          } else if constexpr (std::is_same_v<V, bool>) {
            out += value ? "true" : "false";
          } else {
            out += brix::JsonFloatText(value);
          }
        },
        key.member);
  }
  out += '}';
  return out;
}

brix::Result<void> Configs::MergeJson(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return brix::Fail("{}", e.what());
  }
  if (!doc.is_object()) return brix::Fail("config is not a JSON object");

  Configs updated = *this;
  for (const Key& key : kKeys) {
    const nlohmann::json* value = findKey(doc, key.name);
    if (value == nullptr || value->is_null()) continue;
    std::optional<brix::Error> err;
    std::visit(
        [&](auto member) {
          auto& field = updated.*member;
          using V = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<V, std::string>) {
            if (value->is_string()) field = value->get<std::string>();
            else err = brix::Error::New("cannot read {} {} into a text", value->type_name(), key.name);
          } else if constexpr (std::is_same_v<V, bool>) {
            if (value->is_boolean()) field = value->get<bool>();
            else err = brix::Error::New("cannot read {} {} into a boolean", value->type_name(), key.name);
          } else {
            if (value->is_number()) field = value->get<double>();
            else err = brix::Error::New("cannot read {} {} into a number", value->type_name(), key.name);
          }
        },
        key.member);
    if (err) return brix::Fail(*err);
  }
  *this = std::move(updated);
  return {};
}

brix::Result<void> Configs::LoadFromFile() {
  auto content = ReadWholeFile(path);
  if (!content) return SaveToFile();
  return MergeJson(*content);
}

brix::Result<void> Configs::SaveToFile() const { return WritePrivateFile(path, ToJson()); }

brix::Result<void> Configs::LoadDefaults() const {
  namespace fs = std::filesystem;
  std::string current = (fs::path(WorkDirectory) / "data" / "config.json").lexically_normal();
  std::string defaults = (fs::path(WorkDirectory) / "defaults" / "config.json").lexically_normal();
  if (::unlink(current.c_str()) == 0) {
    brix::log::Error("Removed existing config file to load defaults");
  }
  return utils::CopyFile(defaults, current);
}

}  // namespace skelmor::model
