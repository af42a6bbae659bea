/*
 * Routes a request by its interface name to the registered handler and sends back what that
 * returns. Dispatch filters by service, looks up the handler and passes a non-null reply to
 * DeliverReply, which picks the destination. The remaining functions build replies correlated with
 * their request and read a process id from the request's members.
 */
#include "api/dispatch.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <utility>

#include "api/log_text.hpp"
#include "brixlib/fault.hpp"
#include "brixlib/log.hpp"
#include "brixlib/value_text.hpp"

namespace skelmor::api {
namespace log = brix::log;

void CommandDispatcher::Register(std::string name, CommandHandler handler) {
  commands_.insert_or_assign(std::move(name), std::move(handler));
}

void CommandDispatcher::Dispatch(const brix::BrixMessage& request) {
  // Tested before the trace and the lookup, so that a message for another service is not logged
  // here as an unknown command.
  if (request.Service != kServiceName) return;
  try {
    // The level is tested first to spare the formatting when the line would not be logged.
    if (log::Enabled(log::Level::Trace)) {
      std::string line = fmt::format("{} -> {} {} {}", request.Source, request.Service,
                                     request.Interface, LogValueText(request));
      if (request.Properties && !request.Properties->empty()) {
        line += fmt::format(" {}", brix::ValueText(*request.Properties));
      }
      log::Trace("{}", line);
    }
    auto command = commands_.find(request.Interface);
    if (command == commands_.end()) {
      log::Error("Unknown cmd type={}", request.Interface);
      return;
    }
    if (brix::BrixMessagePtr reply = command->second(request)) DeliverReply(request, *reply);
  } catch (...) {
    // Reached by a fault in the trace text or the delivery as well as by one in the handler.
    log::Error("panic in onCommand: {}", brix::FaultText(std::current_exception()));
    log::Info("{}", brix::StackTraceText());
    throw;
  }
}

void CommandDispatcher::DeliverReply(const brix::BrixMessage& request,
                                     const brix::BrixMessage& reply) {
  const bool logged = log::Enabled(log::Level::Info);
  // The cut text serves the log alone; the reply itself is passed on whole. With Info off it stays
  // empty and the value is not formatted.
  std::string valueText = logged ? CutLogText(LogValueText(reply)) : std::string();
  if (!request.ResponseToTopic.empty()) {
    log::Info("{} <- rsp {} {} {}", request.ResponseToTopic, reply.Service, reply.Interface,
              valueText);
    if (auto sent = replies_->RespondToRequest(request, reply); !sent) {
      log::Error("Failed to respond to request: {}", sent.error());
    }
    // Returns even when sending failed: a failed response is not sent to the event topic instead.
    return;
  }
  log::Info("<- evt {} {} {}", reply.Service, reply.Interface, valueText);
  if (auto sent = replies_->Publish(ApiAddress(kEventMsgType), reply); !sent) {
    log::Error("Failed to publish message: {}", sent.error());
  }
}

brix::BrixMessagePtr NewReply(std::string interface, std::string_view valueType, brix::Value value,
                              const brix::BrixMessage& request) {
  return brix::NewMessage(std::move(interface), std::string(kServiceName), std::string(valueType),
                          std::move(value), std::nullopt, std::nullopt, &request);
}

brix::BrixMessagePtr NewObjectReply(std::string interface, std::string json,
                                    const brix::BrixMessage& request) {
  auto reply = NewReply(std::move(interface), brix::kVTypeObject, brix::Value{}, request);
  // The JSON text travels in ValueObj, while the ordinary value given to NewReply stays empty.
  reply->ValueObj = std::move(json);
  return reply;
}

brix::BrixMessagePtr errorMsg(std::string_view text, const std::optional<brix::Error>& error,
                              const brix::BrixMessage& request) {
  std::string value(text);
  if (error) value += ": " + error->Text();
  return NewReply(std::string(kErrorReport), brix::kVTypeString, brix::Value(std::move(value)),
                  request);
}

long getProcID(const std::map<std::string, std::string>& members) {
  auto member = members.find(std::string(kProcIDMember));
  if (member == members.end()) return -1;
  std::string_view text = member->second;
  // from_chars takes a minus sign but not a plus sign.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  std::int32_t id = 0;
  // "+-5" still has its plus sign here and is refused, where dropping the sign would have read it
  // as -5. "12x" fails because the end is not reached, and 2147483648 because it exceeds 32 bits.
  // A member holding "-1" gives the same result as a missing one.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return id;
}

}  // namespace skelmor::api
