// The records that describe a collection process: its broker and topics (Selector), the messages
// it keeps (Filter), where and how it stores data points (ProcessConfig).
//
// JSON form: each record is an object with its field names as keys, in declaration order; an
// absent list or map is written as null. Reading matches keys without regard to letter case,
// leaves absent keys at their zero values and ignores extra keys (the shared object decoder of
// brixlib does both directions from the field lists declared here).
//
// The records hold the broker and database passwords. Their only text form for logs is the
// fmt formatter at the end of this file, which masks both.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "brixlib/error.hpp"
#include "brixlib/object_decoder.hpp"

namespace skelmor::pipeline {

// Identifier of processes, filters and selectors.
using IDt = std::int32_t;

// Name of the integration: names its configuration file and that file's defaults.
inline constexpr std::string_view kIntegrationName = "influxdb";

struct Filter {
  IDt ID = 0;                                // target of another filter's LinkedFilterID
  std::string Name;                          // label
  std::string Topic;                         // when set, the message topic must equal it
  std::string Domain;                        // when set, the message's domain must equal it
  std::string Service;                       // when set, the message's service must equal it
  std::string MsgType;                       // when set, the message's type must equal it
  bool Negation = false;                     // inverts this filter's own result
  std::string LinkedFilterBooleanOperation;  // "and" / "or"; anything else ignores the link
  IDt LinkedFilterID = 0;                    // 0: no linked filter
  bool IsAtomic = false;                     // an entry filter, evaluated for every message
  std::optional<std::map<std::string, std::string>> Tags;  // kept, not interpreted
  std::string MeasurementID;                               // kept, not interpreted
  bool InMemory = false;                                   // kept, not interpreted

  static constexpr auto JsonFields() {
    using brix::Field;
    return std::tuple{Field("ID", &Filter::ID),
                      Field("Name", &Filter::Name),
                      Field("Topic", &Filter::Topic),
                      Field("Domain", &Filter::Domain),
                      Field("Service", &Filter::Service),
                      Field("MsgType", &Filter::MsgType),
                      Field("Negation", &Filter::Negation),
                      Field("LinkedFilterBooleanOperation", &Filter::LinkedFilterBooleanOperation),
                      Field("LinkedFilterID", &Filter::LinkedFilterID),
                      Field("IsAtomic", &Filter::IsAtomic),
                      Field("Tags", &Filter::Tags),
                      Field("MeasurementID", &Filter::MeasurementID),
                      Field("InMemory", &Filter::InMemory)};
  }
  bool operator==(const Filter&) const = default;
};

struct Selector {
  IDt ID = 0;             // not interpreted
  std::string Topic;      // topic filter to subscribe to
  bool InMemory = false;  // kept, not interpreted

  static constexpr auto JsonFields() {
    using brix::Field;
    return std::tuple{Field("ID", &Selector::ID), Field("Topic", &Selector::Topic),
                      Field("InMemory", &Selector::InMemory)};
  }
  bool operator==(const Selector&) const = default;
};

struct ProcessConfig {
  IDt ID = 0;                  // unique within the list; see GetNewID
  std::string Name;            // label
  std::string MqttBrokerAddr;  // broker of the process's own bus connection
  std::string MqttClientID;    // "sklr_<n>" once loaded from the defaults
  std::string MqttBrokerUsername;
  std::string MqttBrokerPassword;  // secret: masked in every log text
  std::string InfluxAddr;
  std::string InfluxUsername;
  std::string InfluxPassword;  // secret (the access token for "influxdbV2"): masked likewise
  std::string InfluxDB;        // database named in every batch
  long BatchMaxSize = 0;       // points per batch that trigger a write; 0 means 1000
  long SaveInterval = 0;       // milliseconds between periodic writes; at least 1000
  std::optional<std::vector<Filter>> Filters;      // evaluated in list order
  std::optional<std::vector<Selector>> Selectors;  // topics to subscribe to
  bool Autostart = false;                          // initialised and started at boot
  bool InitDb = false;      // initialisation creates the database and its policies
  std::string SiteId;       // domain of every message when set
  std::string Profile;      // "optimized" (default), "raw", or any other for simple layout
  std::string StoragePath;  // where the CSV storage writes
  std::string StorageType;  // "influxdb" or empty, "influxdbV2", "csv"

  static constexpr auto JsonFields() {
    using brix::Field;
    using P = ProcessConfig;
    return std::tuple{Field("ID", &P::ID),
                      Field("Name", &P::Name),
                      Field("MqttBrokerAddr", &P::MqttBrokerAddr),
                      Field("MqttClientID", &P::MqttClientID),
                      Field("MqttBrokerUsername", &P::MqttBrokerUsername),
                      Field("MqttBrokerPassword", &P::MqttBrokerPassword),
                      Field("InfluxAddr", &P::InfluxAddr),
                      Field("InfluxUsername", &P::InfluxUsername),
                      Field("InfluxPassword", &P::InfluxPassword),
                      Field("InfluxDB", &P::InfluxDB),
                      Field("BatchMaxSize", &P::BatchMaxSize),
                      Field("SaveInterval", &P::SaveInterval),
                      Field("Filters", &P::Filters),
                      Field("Selectors", &P::Selectors),
                      Field("Autostart", &P::Autostart),
                      Field("InitDb", &P::InitDb),
                      Field("SiteId", &P::SiteId),
                      Field("Profile", &P::Profile),
                      Field("StoragePath", &P::StoragePath),
                      Field("StorageType", &P::StorageType)};
  }
  bool operator==(const ProcessConfig&) const = default;
};

// The default process list: workDir/defaults/influxdb.json decoded as a JSON array of
// ProcessConfig, each record then given its own bus::RandomClientID("sklr_"). The read error
// ("open <path>: <reason>") or the decoding error is returned as it is, with no list.
[[nodiscard]] brix::Result<std::vector<ProcessConfig>> GetDefaultIntegrConfig(
    const std::filesystem::path& workDir);

// One more than the largest ID in the list, counting from 0: 1 for an empty list or one whose IDs
// are all 0 or negative.
IDt GetNewID(std::span<const ProcessConfig> configs);

// What stands for a password wherever a record leaves the service: log lines and the process
// list the Admin API hands out.
inline constexpr std::string_view kPasswordMask = "******";

// The record with its non-empty passwords replaced by kPasswordMask.
ProcessConfig MaskSecrets(ProcessConfig config);

// A client edits a record it read from the process list and sends it back with the masks in it:
// each password of `config` that is exactly kPasswordMask is taken from `current` instead.
void KeepMaskedSecrets(ProcessConfig& config, const ProcessConfig& current);

// The record with its field names, {ID:1 Name:Default ... Filters:[{ID:1 ...}] ...}, for logs:
// non-empty passwords are shown as kPasswordMask.
std::string LogText(const ProcessConfig& config);

}  // namespace skelmor::pipeline

// Formats as LogText, so no format call can put a password into a log line.
template <>
struct fmt::formatter<skelmor::pipeline::ProcessConfig> : fmt::formatter<std::string_view> {
  auto format(const skelmor::pipeline::ProcessConfig& config, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(skelmor::pipeline::LogText(config), ctx);
  }
};
