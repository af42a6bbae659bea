/*
 * Loads the default process records, picks new process IDs and keeps passwords out of text that
 * leaves the service. The log text is built from a masked copy by a recursive template that walks
 * the field lists declared with the records, so a newly listed field shows up without a change
 * here. Masking and restoring are a pair: MaskSecrets hides what is sent out, and
 * KeepMaskedSecrets puts the stored values back when the record returns.
 */
#include "pipeline/process_config.hpp"

#include <algorithm>

#include "brixlib/value_text.hpp"
#include "bus/bus_transport.hpp"
#include "model/json_file.hpp"

namespace skelmor::pipeline {
namespace {

// Records with their field names, lists in brackets, absent lists as [] and absent maps as map[].
template <class T>
void appendFieldText(std::string& out, const T& value) {
  if constexpr (brix::JsonRecord<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... spec) {
          auto one = [&](const auto& s) {
            if (!first) out += ' ';
            first = false;
            out.append(s.key).append(":");
            appendFieldText(out, value.*s.member);
          };
          (one(spec), ...);
        },
        brix::ObjectFields<T>::kFields);
    out += '}';
  } else if constexpr (brix::json_detail::IsOptional<T>::value) {
    // The type held decides how an absent value looks, so a missing map can be told from a missing
    // list.
    if (value) {
      appendFieldText(out, *value);
    } else if constexpr (brix::json_detail::IsMap<typename T::value_type>::value) {
      out += "map[]";
    } else {
      out += "[]";
    }
  } else if constexpr (brix::json_detail::IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ' ';
      appendFieldText(out, value[i]);
    }
    out += ']';
  } else {
    brix::AppendValueText(out, value);
  }
}

}  // namespace

brix::Result<std::vector<ProcessConfig>> GetDefaultIntegrConfig(
    const std::filesystem::path& workDir) {
  auto path = workDir / "defaults" / fmt::format("{}.json", kIntegrationName);
  auto text = model::ReadWholeFile(path.string());
  if (!text) return std::unexpected(text.error());
  std::vector<ProcessConfig> configs;
  if (auto decoded = brix::DecodeJson(*text, configs); !decoded) {
    return std::unexpected(decoded.error());
  }
  for (ProcessConfig& config : configs) {
    // Replaces whatever ID the file holds; an MQTT broker drops an existing connection when
    // another client connects with the same ID.
    config.MqttClientID = bus::RandomClientID(bus::kRecordClientPrefix);
  }
  return configs;
}

// IDs 3, 7 and 5 give 8; gaps are not reused. The sum is done in 64 bits because adding 1 to the
// largest 32-bit value would be undefined.
IDt GetNewID(std::span<const ProcessConfig> configs) {
  IDt largest = 0;
  for (const ProcessConfig& config : configs) largest = std::max(largest, config.ID);
  // Wraps like the 32-bit identifier itself would at the very top of its range.
  return static_cast<IDt>(static_cast<std::int64_t>(largest) + 1);
}

ProcessConfig MaskSecrets(ProcessConfig config) {
  if (!config.MqttBrokerPassword.empty()) config.MqttBrokerPassword = kPasswordMask;
  if (!config.InfluxPassword.empty()) config.InfluxPassword = kPasswordMask;
  return config;
}

// Only the exact mask means unchanged: an empty password is kept as sent and so clears the stored
// one.
void KeepMaskedSecrets(ProcessConfig& config, const ProcessConfig& current) {
  if (config.MqttBrokerPassword == kPasswordMask) {
    config.MqttBrokerPassword = current.MqttBrokerPassword;
  }
  if (config.InfluxPassword == kPasswordMask) config.InfluxPassword = current.InfluxPassword;
}

std::string LogText(const ProcessConfig& config) {
  std::string out;
  appendFieldText(out, MaskSecrets(config));
  return out;
}

}  // namespace skelmor::pipeline
