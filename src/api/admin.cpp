/*
 * Connects the command handlers to the bus. The constructor fills the dispatcher, Start opens the
 * transport and subscribes, and from then on a message runs through onCommand and the dispatcher
 * to its handler, whose reply goes out over the same transport. Start relies on an order: the
 * message handler is installed before connecting and the reply sink before subscribing. The
 * process lookup turns an id into a process and the queries of its storage, as the energy commands
 * need.
 */
#include "api/admin.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "api/energy_commands.hpp"
#include "brixlib/log.hpp"
#include "bus/bus_transport.hpp"

namespace skelmor::api {
namespace log = brix::log;
namespace {

// Ends the program at once, as "cmd.skprocess.reset_to_default" requires: no shutdown step and
// no static destructors run while the other tasks still work. Buffered output is flushed first.
void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

AdminApi::AdminApi(pipeline::Integration& integration, model::Configs& serviceConfigs,
                   AdminApiOptions apiOptions)
    : integr(integration), configs(serviceConfigs), options_([&] {
        // options_ is const, so the default exit has to be filled in before the move; an exit
        // given by the caller is kept.
        if (!apiOptions.exit) apiOptions.exit = exitNow;
        return std::move(apiOptions);
      }()) {
  registerCommands();
}

// The message handler captures this, so the transport is told to stop before the members are
// destroyed.
AdminApi::~AdminApi() { Stop(); }

void AdminApi::registerCommands() {
  const std::pair<std::string_view, Reply (AdminApi::*)(const Request&)> kCommands[] = {
      {kCmdAddProcess, &AdminApi::handleAddProcess},
      {kCmdCtrlProcess, &AdminApi::handleCtrlProcess},
      {kCmdGetProcessList, &AdminApi::handleGetProcessList},
      {kCmdUpdateProcConfig, &AdminApi::handleUpdateProcConfig},
      {kCmdResetToDefault, &AdminApi::handleResetToDefault},
      {kCmdSetLogLevel, &AdminApi::handleSetLogLevel},
      {kCmdGetManifest, &AdminApi::handleGetManifest},
      {kCmdGetConfigs, &AdminApi::handleGetConfigs},
      {kCmdQuery, &AdminApi::handleQuery},
      {kCmdGetDataPoints, &AdminApi::handleGetDataPoints},
      {kCmdGetEnergyDataPoints, &AdminApi::handleGetEnergyDataPoints},
      {kCmdGetMeasurements, &AdminApi::handleGetMeasurements},
      {kCmdGetRetentionPolicies, &AdminApi::handleGetRetentionPolicies},
      {kCmdAddRetentionPolicy, &AdminApi::handleAddRetentionPolicy},
      {kCmdUpdateRetentionPolicy, &AdminApi::handleUpdateRetentionPolicy},
      {kCmdDeleteObject, &AdminApi::handleDeleteObject},
      {kCmdWriteDataPoints, &AdminApi::handleWriteDataPoints},
      {kCmdGetStats, &AdminApi::handleGetStats},
  };
  for (const auto& [name, handler] : kCommands) {
    // The closure copies the member pointer, as the table ends with this function. It also keeps
    // this, which is one reason the class must not be copied or moved.
    dispatcher_.Register(std::string(name), [this, handler](const Request& request) {
      return (this->*handler)(request);
    });
  }
  // The energy analysis always reads the storage of process 1; without it the command is dropped
  // (the lookup has logged why).
  using EnergyHandler = Reply (*)(const Request&, storage::QueryStorage&);
  const std::pair<std::string_view, EnergyHandler> kEnergyCommands[] = {
      {kCmdGetEnergyPeaks, handleCmdGetEnergyPeaks},
      {kCmdGetMissingMeasurements, handleCmdGetMissingMeasurements},
  };
  for (const auto& [name, handler] : kEnergyCommands) {
    dispatcher_.Register(std::string(name), [this, handler](const Request& request) -> Reply {
      // Looked up on each call, so the answer follows the processes as they are then. The result
      // shares ownership of the storage until the handler returns.
      auto found = getProcAndStorageByProcId(1);
      if (!found) return nullptr;
      return handler(request, *found->storage);
    });
  }
}

brix::Result<void> AdminApi::Start() {
  const std::string clientID = bus::RandomClientID(bus::kAdminApiClientPrefix);
  auto transport = bus::NewBusTransport({configs.MqttServerURI, clientID, configs.MqttUsername,
                                         configs.MqttPassword, options_.transportSetup},
                                        bus::FatalNamingClient(clientID));
  if (!transport) return std::unexpected(transport.error());
  // Stored before the connect, so that Stop still reaches the transport when a later step of Start
  // fails.
  mqt = std::move(*transport);
  mqt->SetMessageHandler([this](std::string_view topic, const brix::Address& address,
                                const brix::BrixMessagePtr& message, std::string_view payload) {
    onCommand(topic, address, message, payload);
  });
  if (auto started = mqt->Start(options_.startTimeout); !started) return started;
  log::Info("Connected to broker ID={}", clientID);
  // Until here replies go to noReplies_, unless a test has set its own sink. The switch comes
  // before Subscribe, so that the first command received can already be answered on the bus.
  busReplies_ = std::make_unique<TransportReplySink>(*mqt);
  dispatcher_.SetReplySink(*busReplies_);
  return mqt->Subscribe(ApiAddress(kCommandMsgType).Serialize());
}

void AdminApi::Stop() {
  // mqt is null when Start never ran or could not create the transport. It is kept afterwards, so
  // an explicit Stop followed by the destructor calls the transport's Stop twice.
  if (mqt) mqt->Stop();
}

void AdminApi::onCommand(std::string_view, const brix::Address&,
                         const brix::BrixMessagePtr& message, std::string_view) {
  if (message) dispatcher_.Dispatch(*message);
}

brix::Result<ProcAndStorage> AdminApi::getProcAndStorageByProcId(std::int64_t id) const {
  std::shared_ptr<pipeline::Process> process;
  // Without the range check the cast could wrap a large id onto another process: with a 32-bit
  // IDt, 4294967297 would become 1. An id out of range is reported as an unknown process.
  if (std::in_range<pipeline::IDt>(id))
    process = integr.GetProcessByID(static_cast<pipeline::IDt>(id));
  if (!process) {
    log::Error("Can't find process id={} ", id);
    return brix::Fail("unknown process");
  }
  auto processStorage = process->Storage();
  if (!processStorage) {
    log::Error("Storage is not initialized");
    return brix::Fail("nil storage");
  }
  return ProcAndStorage{std::move(process), storage::QueriesOf(processStorage)};
}

brix::Result<ProcAndStorage> AdminApi::findStorageOrLog(std::int64_t id) const {
  auto found = getProcAndStorageByProcId(id);
  if (!found) log::Error("Failed to get process and storage by procId err:{}", found.error());
  return found;
}

}  // namespace skelmor::api
