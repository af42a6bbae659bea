// The service configuration, kept as one compact JSON object in data/config.json.
#pragma once

#include <string>
#include <tuple>

#include "brixlib/error.hpp"
#include "brixlib/object_decoder.hpp"

namespace skelmor::model {

// Disk usage percentage above which collection stops, when the file sets none.
inline constexpr double kDefaultDiskMonitorShutdownLimit = 85;

// Fields in the order they are written. Not thread-safe: after start-up only the Admin API's
// task changes and saves it.
struct Configs {
  std::string InstanceAddress;          // "instance_address"
  std::string MqttServerURI;            // "mqtt_server_uri"
  std::string MqttUsername;             // "mqtt_server_username"
  std::string MqttPassword;             // "mqtt_server_password"
  std::string MqttClientIdPrefix;       // "mqtt_client_id_prefix"
  std::string LogFile;                  // "log_file"; empty: standard error
  std::string LogLevel;                 // "log_level"
  std::string LogFormat;                // "log_format"; always "morvik" after start-up
  bool InitDb = false;                  // "init_db"
  bool DisableDiskMonitor = false;      // "disable_disk_monitor"
  double DiskMonitorShutdownLimit = 0;  // "disk_monitor_shutdown_limit"; 0 means the default
  // "spool_max_mb": the bound, in MiB, of each process's spool of the batches its store could not
  // take; 0 (and absent: the key is then not written either) means no spool.
  double SpoolMaxMb = 0;

  // Held in memory only.
  std::string path;           // the configuration file
  std::string WorkDirectory;  // the -c value

  Configs() = default;
  Configs(std::string configPath, std::string workDirectory)
      : path(std::move(configPath)), WorkDirectory(std::move(workDirectory)) {}

  // Reads the file onto this record: keys match without regard to letter case, absent keys
  // keep the current value, unknown keys are ignored, a value of the wrong kind (or a negative
  // spool bound) fails. A file
  // that cannot be read is replaced by this record's content instead.
  [[nodiscard]] brix::Result<void> LoadFromFile();
  // Writes the record as compact JSON, owner-only.
  [[nodiscard]] brix::Result<void> SaveToFile() const;
  // Replaces data/config.json with the installed default; the record in memory is unchanged.
  [[nodiscard]] brix::Result<void> LoadDefaults() const;

  // The compact JSON form, every key present but a "spool_max_mb" of 0.
  std::string ToJson() const;

  // The file's keys, in the order they are written.
  static constexpr auto JsonFields() {
    using brix::Field;
    return std::tuple{Field("instance_address", &Configs::InstanceAddress),
                      Field("mqtt_server_uri", &Configs::MqttServerURI),
                      Field("mqtt_server_username", &Configs::MqttUsername),
                      Field("mqtt_server_password", &Configs::MqttPassword),
                      Field("mqtt_client_id_prefix", &Configs::MqttClientIdPrefix),
                      Field("log_file", &Configs::LogFile),
                      Field("log_level", &Configs::LogLevel),
                      Field("log_format", &Configs::LogFormat),
                      Field("init_db", &Configs::InitDb),
                      Field("disable_disk_monitor", &Configs::DisableDiskMonitor),
                      Field("disk_monitor_shutdown_limit", &Configs::DiskMonitorShutdownLimit),
                      Field("spool_max_mb", &Configs::SpoolMaxMb, brix::FieldOption::OmitEmpty)};
  }
  // Decodes `json` onto this record by the rules of LoadFromFile; a negative "spool_max_mb" fails
  // as a value of the wrong kind does.
  [[nodiscard]] brix::Result<void> MergeJson(std::string_view json);
};

}  // namespace skelmor::model
