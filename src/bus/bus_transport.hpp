// How the service's components open their bus connections.
//
// Every connection of the service (each collection process, the metadata store, the Admin API)
// is made by NewBusTransport from a TransportSettings record: clean session, QoS 1 for
// subscribing and publishing, and an error handler that ends the service. Whatever else a
// component or start-up wants of the transport (a stop request that cancels its Start, a start
// time limit, the tests' shorter back-off) travels in the record's set-up step
// (brix::CancelStartOn composes the first with the others).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "brixlib/mqtt_transport.hpp"

namespace skelmor::bus {

// Client id prefixes; each connection adds a fresh random number (RandomClientID).
inline constexpr std::string_view kProcessClientPrefix = "sk_proc_";
inline constexpr std::string_view kMetadataClientPrefix = "zent_mstore_";
inline constexpr std::string_view kAdminApiClientPrefix = "sk_api_";
// The client id a process record gets when the defaults are loaded.
inline constexpr std::string_view kRecordClientPrefix = "sklr_";

// `prefix` followed by a fresh random number from 0 to 2147483647, e.g. "sklr_1804289383".
// Safe from any thread.
std::string RandomClientID(std::string_view prefix);

// One bus connection of the service.
struct TransportSettings {
  std::string brokerURI;
  std::string clientID;
  std::string username;
  std::string password;
  // Run on the new transport before anyone starts it; may be empty.
  brix::TransportSetup setup;
};

// The error handler of the connections that name their client in the fatal line: logs
// "Unrecoverable MQTT client='<id>' err: <error>" at fatal level, which ends the service.
brix::ErrorHandler FatalNamingClient(std::string clientID);

// NewMqttTransport(uri, id, user, password, true, 1, 1, onUnrecoverable), then the set-up step.
// The transport is not started. Fails as NewMqttTransport does.
[[nodiscard]] brix::Result<std::unique_ptr<brix::MqttTransport>> NewBusTransport(
    const TransportSettings& settings, brix::ErrorHandler onUnrecoverable);

}  // namespace skelmor::bus
