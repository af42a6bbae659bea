// The site registry the simulator serves: a site model loaded from a file, the answers to get
// requests, and change notifications that also change the model, so later answers include them.
//
// Thread-safe: requests are answered on the transport's incoming task while notifications are
// published from another thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/error.hpp"
#include "brixlib/message.hpp"
#include "brixlib/sitebrix/notify.hpp"
#include "brixlib/sitebrix/site.hpp"

namespace skelmor::tools {

inline constexpr std::string_view kRegistryCommandTopic = "pt:j1/mt:cmd/rt:app/rn:zentrix/ad:1";

class SiteRegistry {
 public:
  explicit SiteRegistry(brix::sitebrix::Site site) : site_(std::move(site)) {}

  // The "evt.pd7.response" to a "cmd.pd7.request", correlated to it. "get" answers with the
  // components named in "param"/"components" (all of them when none is named); any other
  // command, or a request that cannot be read, gets "success": false and the reason in "errors".
  brix::BrixMessagePtr Answer(const brix::BrixMessage& request);

  // The "evt.pd7.notify" message for one notification, which is applied to the model first. A
  // notification the model cannot take is still returned (and the reason logged), so clients can
  // be shown malformed notifications too.
  brix::BrixMessagePtr Notification(const brix::sitebrix::Any& notify);

  std::size_t DeviceCount() const;

 private:
  mutable std::mutex mu_;
  brix::sitebrix::Site site_;  // guarded by mu_
};

// Reads a site model file.
[[nodiscard]] brix::Result<brix::sitebrix::Site> LoadSite(const std::string& path);

// Notifications from a text that holds one notification object or an array of them.
[[nodiscard]] brix::Result<std::vector<brix::sitebrix::Any>> ParseNotifications(
    std::string_view text);

}  // namespace skelmor::tools
