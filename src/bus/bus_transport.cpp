/*
 * Creates the service's MQTT transports with one fixed session and QoS policy, and supplies the
 * random client ids and the fatal error handler that go with them.
 */
#include "bus/bus_transport.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <utility>

#include "brixlib/log.hpp"

namespace skelmor::bus {

namespace {

// Clean sessions and QoS 1 both ways, for every connection of the service.
constexpr bool kCleanSession = true;
// QoS 1 means delivery at least once, so a receiver may see the same message twice.
constexpr std::uint8_t kBusQos = 1;

}  // namespace

std::string RandomClientID(std::string_view prefix) {
  // Each thread seeds and keeps its own engine, so no lock is needed.
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::int32_t> number(0, std::numeric_limits<std::int32_t>::max());
  return fmt::format("{}{}", prefix, number(engine));
}

brix::ErrorHandler FatalNamingClient(std::string clientID) {
  // The handler owns its copy of the id because it is called long after this function has
  // returned.
  return [clientID = std::move(clientID)](const brix::Error& err) {
    brix::log::Fatal("Unrecoverable MQTT client='{}' err: {}", clientID, err);
  };
}

brix::Result<std::unique_ptr<brix::MqttTransport>> NewBusTransport(
    const TransportSettings& settings, brix::ErrorHandler onUnrecoverable) {
  auto created = brix::NewMqttTransport(settings.brokerURI, settings.clientID, settings.username,
                                        settings.password, kCleanSession, kBusQos, kBusQos,
                                        std::move(onUnrecoverable));
  if (!created) return created;
  // Runs before the caller receives the transport, so nobody can have started it yet.
  if (settings.setup) settings.setup(**created);
  return created;
}

}  // namespace skelmor::bus
