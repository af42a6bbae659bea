// list, start, stop, restart, add, log-level, manifest.
#include <fmt/format.h>

#include <charconv>

#include "brixlib/log.hpp"
#include "commands.hpp"
#include "reply_views.hpp"

namespace skelmor::ctl {
namespace {

// Used where the parsed list is needed as a follow-up step. RunList makes the same request itself
// because --json needs the raw reply.
Outcome<Json> processList(AdminClient& client) {
  auto reply = client.Request(api::kCmdGetProcessList, brix::kVTypeNull, {}, api::kProcListReport);
  if (!reply) return std::unexpected(reply.error());
  return ReplyValue(**reply);
}

// A process control report with status "error" is the service refusing the operation.
std::optional<Failure> ctrlRefusal(const brix::BrixMessage& report) {
  // A report that is not a string map gives kExitFailure, not kExitErrorReply. RunControl depends
  // on the difference: only a real refusal may be passed over during a restart.
  auto members = report.GetStrMapValue();
  if (!members) return Failure{kExitFailure, members.error().Text()};
  // Indexing a missing member yields an empty text, so a report without a status is compared as
  // empty and its refusal carries whatever error text there is.
  if ((*members)[std::string(api::kStatusMember)] == api::kStatusOk) return std::nullopt;
  return Failure{kExitErrorReply,
                 fmt::format("error reply: {}", (*members)[std::string(api::kErrorMember)])};
}

// Makes one request and turns a refusing report into a failure, so callers have a single error
// path. On success they still get the whole report, which --json prints.
Outcome<brix::BrixMessagePtr> control(AdminClient& client, std::string_view operation,
                                      std::string_view id) {
  auto reply = client.Request(api::kCmdCtrlProcess, brix::kVTypeStrMap,
                              std::map<std::string, std::string>{
                                  {std::string(api::kOperationMember), std::string(operation)},
                                  {std::string(api::kProcIDMember), std::string(id)}},
                              api::kCtrlReport);
  if (!reply) return reply;
  if (auto refused = ctrlRefusal(**reply)) return std::unexpected(*refused);
  return reply;
}

// One argument, a process id: digits only (the service drops other ids without an answer).
Outcome<std::string> processID(const CommandLine& line) {
  if (line.positional.size() != 1) return std::unexpected(Usage("expects one process ID"));
  const std::string& id = line.positional[0];
  int value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // from_chars accepts a leading minus for signed types, hence the check for it here. `value`
  // serves only to test the syntax and the range of int; the ID is sent on as typed, so "007"
  // keeps its zeros.
  if (id.empty() || id[0] == '-' || id[0] == '+' || ec != std::errc() ||
      end != id.data() + id.size()) {
    return std::unexpected(Usage(fmt::format("invalid process ID \"{}\"", id)));
  }
  return id;
}

// The result is used as a condition: kExitOk is 0 and lets the command go on, while any other
// status is returned at once, before a connection is made.
int noArguments(const CommandLine& line) {
  return line.positional.empty() ? kExitOk : Report(line, Usage("takes no arguments"));
}

}  // namespace

int RunList(const CommandLine& line) {
  if (int status = noArguments(line)) return status;
  return WithClient(line, [&](AdminClient& client) -> Outcome<std::string> {
    auto reply =
        client.Request(api::kCmdGetProcessList, brix::kVTypeNull, {}, api::kProcListReport);
    if (!reply) return std::unexpected(reply.error());
    // The JSON form leaves before the table code, so its output does not depend on which columns
    // the table shows.
    if (line.global.json) return ReplyValueJson(**reply) + "\n";
    auto list = ReplyValue(**reply);
    if (!list) return std::unexpected(list.error());
    return RenderTable(ProcessListTable(*list));
  });
}

// start and stop use the command's name as the operation sent to the service. restart is not sent
// as such: it becomes a stop followed by a start, on one connection.
int RunControl(const CommandLine& line) {
  auto id = processID(line);
  if (!id) return Report(line, id.error());
  return WithClient(line, [&](AdminClient& client) -> Outcome<std::string> {
    const bool restart = line.command == "restart";
    if (restart) {
      // A stop refused because the process was not running still leaves it to be started.
      auto stopped = control(client, api::kOpStop, *id);
      // Any other failure, such as no answer in time, leaves it unknown whether the process has
      // stopped, so the start is not attempted.
      if (!stopped && stopped.error().status != kExitErrorReply) {
        return std::unexpected(stopped.error());
      }
    }
    // For a restart the output, --json included, comes from the report on the start; the report on
    // the stop is dropped.
    auto reply = control(client, restart ? api::kOpStart : line.command, *id);
    if (!reply) return std::unexpected(reply.error());
    if (line.global.json) return ReplyValueJson(**reply) + "\n";
    return fmt::format("process {}: {} ok\n", *id, line.command);
  });
}

int RunAdd(const CommandLine& line) {
  if (int status = noArguments(line)) return status;
  return WithClient(line, [&](AdminClient& client) -> Outcome<std::string> {
    auto reply = client.Request(api::kCmdAddProcess, brix::kVTypeNull, {}, api::kCtrlReport);
    if (!reply) return std::unexpected(reply.error());
    // Adding uses the same kind of report as process control, so a refusal is recognised in the
    // same way.
    if (auto refused = ctrlRefusal(**reply)) return std::unexpected(*refused);
    if (line.global.json) return ReplyValueJson(**reply) + "\n";
    // The report leaves the new id out; the service appends the process to its list.
    auto list = processList(client);
    // The process has been added by now, so a failure to fetch the list must not turn the command
    // into a failure; only the ID is left out of the message.
    if (!list || !list->is_array() || list->empty()) return std::string("process added\n");
    // The last entry is taken for the new one. An entry without an ID would print as null.
    return fmt::format("process added: ID={}\n", list->back().value("ID", Json()).dump());
  });
}

int RunLogLevel(const CommandLine& line) {
  if (line.positional.size() != 1) return Report(line, Usage("expects one LEVEL"));
  const std::string& level = line.positional[0];
  // Checked here because the level is sent without waiting for a report of its own: a misspelt
  // level would otherwise go unnoticed by the caller.
  if (!brix::log::ParseLevel(level)) {
    return Report(line, Usage(fmt::format("unknown level \"{}\"", level)));
  }
  return WithClient(line, [&](AdminClient& client) -> Outcome<std::string> {
    // A failure at this point concerns the sending alone; it says nothing about what the service
    // did with the level.
    if (auto sent = client.Send(api::kCmdSetLogLevel, brix::kVTypeString, level); !sent) {
      return std::unexpected(sent.error());
    }
    // The service handles commands one at a time in order of arrival: once the list that we ask
    // for next is answered, the level command has been handled.
    auto list = processList(client);
    // The contents of the list do not matter, only that it arrived. Without it there is no sign
    // that the level was handled, so the command fails.
    if (!list) return std::unexpected(list.error());
    return fmt::format("log level {} handled by the service (its log shows the outcome)\n", level);
  });
}

int RunManifest(const CommandLine& line) {
  if (int status = noArguments(line)) return status;
  return WithClient(line, [&](AdminClient& client) -> Outcome<std::string> {
    auto reply = client.Request(api::kCmdGetManifest, brix::kVTypeNull, {}, api::kManifestReport);
    if (!reply) return std::unexpected(reply.error());
    if (line.global.json) return ReplyValueJson(**reply) + "\n";
    auto manifest = ReplyValue(**reply);
    if (!manifest) return std::unexpected(manifest.error());
    // Indents by two spaces for reading.
    return manifest->dump(2) + "\n";
  });
}

}  // namespace skelmor::ctl
