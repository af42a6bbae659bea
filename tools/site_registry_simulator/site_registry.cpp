/*
 * Keeps a site model in memory, answers get requests from it and applies change notifications to
 * it. LoadSite supplies the initial model and ParseNotifications the changes, both from JSON text.
 * Answer and Notification may run on different threads and share the model under mu_, which is
 * held just for encoding or changing it. Both build their messages through objectMessage, so these
 * carry the same service name and source.
 */
#include "site_registry.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "brixlib/brixtype.hpp"
#include "brixlib/log.hpp"
#include "brixlib/sitebrix/response.hpp"

namespace skelmor::tools {
namespace {

namespace sitebrix = brix::sitebrix;
namespace log = brix::log;

constexpr std::string_view kServiceName = "zentrix";

// `request` is the message being answered, which links the reply to it; pass null for a message
// nobody asked for, such as a notification.
brix::BrixMessagePtr objectMessage(std::string_view interface, const sitebrix::Any& value,
                                   const brix::BrixMessage* request) {
  auto msg = brix::NewMessage(std::string(interface), std::string(kServiceName),
                              std::string(brix::kVTypeObject), value, std::nullopt, std::nullopt,
                              request);
  msg->Source = std::string(kServiceName);
  return msg;
}

}  // namespace

brix::BrixMessagePtr SiteRegistry::Answer(const brix::BrixMessage& request) {
  sitebrix::Response response;
  sitebrix::Request req;
  // When the request cannot be decoded there is no command or id to echo, so the response carries
  // just the error text.
  if (auto r = request.GetObjectValue(req); !r) {
    response.Errors = r.error().Text();
    return objectMessage(sitebrix::kResponseInterface, brix::EncodeJson(response), &request);
  }
  response.Cmd = req.Cmd;
  response.RequestID = req.RequestID;
  response.Id = req.Id;
  if (req.Cmd != "get") {
    response.Errors = "unsupported cmd=" + req.Cmd;
  } else {
    sitebrix::Any whole;
    {
      // The lock covers the encoding alone; filtering then works on this private copy and does not
      // hold up a notification.
      std::lock_guard lock(mu_);
      whole = brix::EncodeJson(site_);
    }
    std::vector<std::string> wanted;
    if (req.Param) wanted = req.Param->Components;
    // An empty list selects every component. Names the model lacks are skipped without an error:
    // asking for one known and one unknown component succeeds with the known one.
    for (const auto& [name, value] : whole.items()) {
      if (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end()) {
        response.ParamRaw[name] = value;
      }
    }
    response.Success = true;
  }
  return objectMessage(sitebrix::kResponseInterface, brix::EncodeJson(response), &request);
}

brix::BrixMessagePtr SiteRegistry::Notification(const sitebrix::Any& notifyJson) {
  sitebrix::Notify notify;
  // Decoding touches no shared state and needs no lock. A decoding error and a failed ApplyNotify
  // end in the same warning.
  brix::Result<void> applied = brix::DecodeJsonValue(notifyJson, notify);
  if (applied) {
    std::lock_guard lock(mu_);
    applied = sitebrix::ApplyNotify(site_, notify);
  }
  if (!applied) log::Warn("notification not applied to the model: {}", applied.error());
  // Sends the JSON as it was given rather than the decoded struct, so fields the struct does not
  // know still reach the clients.
  return objectMessage(sitebrix::kNotifyInterface, notifyJson, nullptr);
}

std::size_t SiteRegistry::DeviceCount() const {
  std::lock_guard lock(mu_);
  return site_.Devices.size();
}

brix::Result<sitebrix::Site> LoadSite(const std::string& path) {
  std::ifstream in(path);
  if (!in) return brix::Fail("cannot read site file {}", path);
  std::stringstream text;
  text << in.rdbuf();
  sitebrix::Site site;
  if (auto r = brix::DecodeJson(text.str(), site); !r) {
    return brix::Fail(brix::Error::Wrap(r.error(), "site file {}", path));
  }
  return site;
}

brix::Result<std::vector<sitebrix::Any>> ParseNotifications(std::string_view text) {
  sitebrix::Any parsed;
  if (auto r = brix::DecodeJson(text, parsed); !r) return brix::Fail(r.error());
  std::vector<sitebrix::Any> out;
  if (parsed.is_object()) {
    out.push_back(std::move(parsed));
  } else if (parsed.is_array()) {
    // One element that is not an object fails the whole text, so a list is never returned in part.
    // An empty array gives an empty list.
    for (auto& item : parsed) {
      if (!item.is_object()) return brix::Fail("a notification is not a JSON object: {}", item.dump());
      out.push_back(std::move(item));
    }
  } else {
    return brix::Fail("notifications must be a JSON object or an array of them");
  }
  return out;
}

}  // namespace skelmor::tools
