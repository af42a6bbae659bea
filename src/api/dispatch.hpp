// Recognising, running and answering Admin API commands: the part of the Admin API that needs
// neither the bus nor the collection pipeline, so that it is driven directly in tests.
//
// A command is a message whose service is exactly "skelmor" and whose interface is exactly (case
// matters) a registered command name. Its handler returns the reply, or nullptr when the command
// is not answered; the reply goes to the request's response topic when it has one, else to the
// event topic. Dispatch runs on one task at a time (the Admin API's command task).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/protocol/names.hpp"
#include "api/reply_sink.hpp"
#include "brixlib/error.hpp"
#include "brixlib/message.hpp"

namespace skelmor::api {

using CommandHandler = std::function<brix::BrixMessagePtr(const brix::BrixMessage& request)>;

class CommandDispatcher {
 public:
  // `replies` must outlive the dispatcher.
  explicit CommandDispatcher(ReplySink& replies) : replies_(&replies) {}

  // Registers `handler` under the command name, replacing any handler of that name.
  void Register(std::string name, CommandHandler handler);
  void SetReplySink(ReplySink& replies) { replies_ = &replies; }

  // Handles one incoming message: ignores other services, logs the trace line, runs the command
  // or logs "Unknown cmd type=<interface>", and delivers the reply. A fault escaping the command
  // is logged ("panic in onCommand: <what>" and the stack) and thrown on to the caller, whose
  // own guard goes on with the next message; no reply is sent for it.
  void Dispatch(const brix::BrixMessage& request);

  // Sends `reply` to the request's response topic, or to the event topic without one, and logs
  // it with its value cut to 32 bytes. A failure is logged; there is no retry.
  void DeliverReply(const brix::BrixMessage& request, const brix::BrixMessage& reply);

 private:
  std::map<std::string, CommandHandler, std::less<>> commands_;
  ReplySink* replies_;
};

// The error reply "evt.error.report" (value type "string"): `text`, followed by ": " and the
// error's text when there is one; correlated with `request`.
brix::BrixMessagePtr errorMsg(std::string_view text, const std::optional<brix::Error>& error,
                              const brix::BrixMessage& request);

// A reply of service "skelmor" correlated with `request`.
brix::BrixMessagePtr NewReply(std::string interface, std::string_view valueType, brix::Value value,
                              const brix::BrixMessage& request);
// A reply of value type "object" whose value is the given JSON text, sent as it stands.
brix::BrixMessagePtr NewObjectReply(std::string interface, std::string json,
                                    const brix::BrixMessage& request);

// The process id in the "proc_id" member of a text map: a decimal integer (optional sign, digits
// only) that fits in 32 bits, or -1 when it is missing or not one.
long getProcID(const std::map<std::string, std::string>& members);

}  // namespace skelmor::api
