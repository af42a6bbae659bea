/*
 * Keeps a cached copy of the site, filled by a request to the registry over MQTT and kept current
 * by notifications. fetchSite does the round trip without a lock; its result replaces the cache
 * and the service index together under siteCacheLock_. Lookups read the cache, and one that finds
 * it empty fails at once and starts a reload in the background. A router task applies
 * notifications through UpdateSite. taskLock_ guards the starting of the tasks, and Stop makes
 * them end.
 */
#include "brixlib/sitebrix/api_client.hpp"

#include <exception>
#include <utility>

#include "brixlib/address.hpp"
#include "brixlib/fault.hpp"
#include "brixlib/log.hpp"
#include "brixlib/task.hpp"

namespace brix::sitebrix {
namespace {

constexpr std::string_view kRegistryName = "zentrix";
constexpr std::string_view kResponsePayloadType = "j1";

std::string appTopic(std::string_view msgType, std::string_view resourceName,
                     std::string_view payloadType) {
  Address address{.PayloadType = std::string(payloadType),
                  .MsgType = std::string(msgType),
                  .ResourceType = "app",
                  .ResourceName = std::string(resourceName),
                  .ResourceAddress = "1"};
  return address.Serialize();
}

// The get request for the components the metadata lookups need.
BrixMessagePtr newGetRequest(const std::string& clientID, std::string responseTopic) {
  Request request{.Cmd = "get",
                  .Component = nullptr,
                  .Param = RequestParam{.Components = {"thing", "device", "room", "area"}}};
  auto msg = NewMessage(std::string(kRequestInterface), std::string(kRegistryName),
                        std::string(kVTypeObject), EncodeJson(request), std::nullopt, std::nullopt,
                        nullptr);
  msg->ResponseToTopic = std::move(responseTopic);
  msg->Source = clientID;
  return msg;
}

bool isEmpty(const Site& site) {
  return site.Devices.empty() && site.Things.empty() && site.Rooms.empty() && site.Areas.empty();
}

void logRouterCrash(std::string_view what) {
  log::Error("[brixlib] notifyRouter crash {}", what);
  log::Error("{}", StackTraceText());
}

}  // namespace

const Device* CachedSite::DeviceByServiceAddress(std::string_view address) const {
  // index_ is null when the serviceIndex option is off; the site then does the lookup itself.
  return index_ ? index_->Find(site_->Devices, address) : site_->GetDeviceByServiceAddress(address);
}

ApiClient::ApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport,
                     ApiClientOptions options)
    : clientID_(std::move(clientID)),
      mqttTransport_(std::move(transport)),
      options_(options),
      sClient_(NewSyncClient(mqttTransport_)) {}

// Stop comes first, so the tasks have their stop request before the jthread members join them.
ApiClient::~ApiClient() { Stop(); }

std::unique_ptr<ApiClient> NewApiClient(std::string clientID,
                                        std::shared_ptr<MqttTransport> transport, bool loadCache,
                                        ApiClientOptions options) {
  auto client = std::make_unique<ApiClient>(std::move(clientID), std::move(transport), options);
  if (loadCache) {
    // A failed load is only logged: the caller still gets a client, and a later lookup on the
    // empty cache starts a reload.
    if (auto r = client->ReloadSiteToCache(3); !r) {
      log::Error("[brixlib] Reload cache err: {}", r.error());
    }
  }
  return client;
}

Result<Site> ApiClient::fetchSite() {
  // The response topic carries this client's id, and the request names it as the place to answer.
  const std::string responseTopic = appTopic("rsp", clientID_, kResponsePayloadType);
  auto request = newGetRequest(clientID_, responseTopic);
  // No lock is held here: lookups go on answering from the cache while the request is open.
  ++requestsOnWire_;
  auto answer = sClient_->SendReqRespBrix(appTopic("cmd", kRegistryName, "j1"), responseTopic,
                                          *request, options_.requestTimeout, true);
  // While the count is above zero, startBackgroundReload starts no further request.
  --requestsOnWire_;
  if (!answer) return Fail(answer.error());
  auto response = BrixToResponse(**answer);
  if (!response) return Fail(response.error());
  return SiteFromResponse(*response);
}

Result<Site> ApiClient::GetSite(bool fromCache) {
  if (fromCache) {
    auto cached = GetCachedSite();
    if (!cached) return Fail(cached.error());
    return cached->Get();
  }
  auto site = fetchSite();
  if (!site) return site;
  std::lock_guard lock(siteCacheLock_);
  // The cache takes a copy only while it is enabled; the caller gets the fetched site either way.
  if (isCacheEnabled_) replaceCacheLocked(*site);
  return site;
}

Result<CachedSite> ApiClient::GetCachedSite() {
  std::unique_lock lock(siteCacheLock_);
  if (isEmpty(siteCache_)) {
    // Released before startBackgroundReload takes taskLock_, so the two locks are not nested here.
    // The caller gets the error without waiting for the reload.
    lock.unlock();
    startBackgroundReload();
    return Fail("empty_cache");
  }
  // The lock travels with the result, which refers to siteCache_ rather than a copy. Callers
  // should let go of it soon, as updates and other lookups need the same lock.
  return CachedSite(std::move(lock), siteCache_, options_.serviceIndex ? &serviceIndex_ : nullptr);
}

Result<void> ApiClient::ReloadSiteToCache(int attempts) {
  // This error is the result when attempts is zero or negative and the loop does not run.
  Result<Site> site = Fail("no reload attempt made");
  for (int i = 1; i <= attempts; ++i) {
    log::Debug("[brixlib] Reload site into the cache. Attempt={}", i);
    site = fetchSite();
    if (site) {
      log::Debug("[brixlib] Site loaded successfully");
      break;
    }
    log::Error("[brixlib] Site sync err: {}", site.error());
    // The pause grows with the attempt: 1, 2, then 3 units. A false return, as on a stop request,
    // gives up the remaining attempts.
    if (!SleepFor(stopSource_.get_token(), options_.reloadPauseUnit * i)) break;
  }
  if (!site) {
    {
      std::lock_guard lock(siteCacheLock_);
      // From here GetSite no longer writes to the cache, until a load succeeds. What the cache
      // already holds stays and still answers lookups.
      isCacheEnabled_ = false;
    }
    log::Error("[brixlib]: {}", site.error());
    return Fail(site.error());
  }
  {
    std::lock_guard lock(siteCacheLock_);
    isCacheEnabled_ = true;
    replaceCacheLocked(std::move(*site));
  }
  // Ends the loop of LoadInBackground, whichever caller did the load.
  cacheLoaded_ = true;
  log::Debug("[brixlib] Site info loaded to cache");
  return {};
}

void ApiClient::LoadInBackground(int attempts, std::function<void(const Error&)> onRoundFailed) {
  std::lock_guard lock(taskLock_);
  // A finished jthread stays joinable until it is joined, so a second call does nothing even after
  // the first load has ended.
  if (loadTask_.joinable() || stopSource_.stop_requested()) return;
  loadTask_ = std::jthread([this, attempts, onRoundFailed = std::move(onRoundFailed)] {
    // A cache filled by a notification alone may hold a single device: only a load ends this.
    while (!cacheLoaded_) {
      auto loaded = ReloadSiteToCache(attempts);
      // A failed round is not reported if the client is stopping or another reload has filled the
      // cache meanwhile.
      if (loaded || stopSource_.stop_requested() || cacheLoaded_) return;
      if (onRoundFailed) onRoundFailed(loaded.error());
    }
  });
}

bool ApiClient::ValidateAndReloadSiteCache() {
  // False means only that a reload was asked for; it is not waited for, so the caller has to try
  // again later.
  if (!IsCacheEmpty()) return true;
  startBackgroundReload();
  return false;
}

bool ApiClient::IsCacheEmpty() const {
  std::lock_guard lock(siteCacheLock_);
  return isEmpty(siteCache_);
}

// The caller holds siteCacheLock_. The index is rebuilt in the same step because lookups use it
// together with siteCache_.Devices.
void ApiClient::replaceCacheLocked(Site site) {
  siteCache_ = std::move(site);
  serviceIndex_.Rebuild(siteCache_.Devices);
}

void ApiClient::startBackgroundReload() {
  log::Debug("[brixlib] Empty site cache. Reload");
  std::lock_guard lock(taskLock_);
  // One request at a time: the registry is either down or slow, and more requests help neither.
  if (backgroundReload_ || requestsOnWire_.load() > 0 || stopSource_.stop_requested()) return;
  backgroundReload_ = true;
  // The previous task has cleared the flag and is ending: the assignment joins it at once.
  reloadTask_ = std::jthread([this] {
    if (auto r = ReloadSiteToCache(1); !r) log::Error("[brixlib] Reload cache err: {}", r.error());
    // Cleared under taskLock_, the lock under which startBackgroundReload tests the flag, and only
    // after the reload has ended, failed or not.
    std::lock_guard taskLock(taskLock_);
    backgroundReload_ = false;
  });
}

void ApiClient::StartNotifyRouter() {
  // The exchange lets only the first call start a router, even when several threads call at once.
  if (isNotifyRouterStarted_.exchange(true)) return;
  std::lock_guard lock(taskLock_);
  routerTask_ = std::jthread([this](std::stop_token stop) { runNotifyRouter(stop); });
}

void ApiClient::runNotifyRouter(std::stop_token stop) {
  // A crash is logged and routing starts afresh; only stopFlag_ ends the loop, so Stop sets it
  // before it wakes the router.
  while (!stopFlag_) {
    try {
      routeNotifications(stop);
    } catch (const std::exception& e) {
      logRouterCrash(e.what());
    } catch (...) {
      logRouterCrash("unknown exception");
    }
    if (stopFlag_) break;
    log::Info("[brixlib] Restarting notify router");
  }
  log::Info("[brixlib] Notify router stopped");
}

void ApiClient::routeNotifications(std::stop_token stop) {
  // A fresh queue and subscription per run, so a run that crashed leaves nothing stale behind.
  auto queue = std::make_shared<MessageCh>(kNotifyQueueCapacity);
  // Registering under the same id replaces the queue of the previous run.
  mqttTransport_->RegisterChannel(clientID_, queue);
  if (auto r = mqttTransport_->Subscribe(kZentrixEventTopic); !r) {
    log::Error("[brixlib] Subscribe to zentrix event topic err:{}", r.error());
  }
  while (auto msg = queue->Pop(stop)) {
    if (stopFlag_) return;
    if (*msg) handleNotification(**msg);
  }
}

void ApiClient::handleNotification(const Message& msg) {
  // The queue gets all traffic of the transport.
  if (msg.Topic != kZentrixEventTopic) return;
  auto notify = BrixToNotify(*msg.Payload);
  if (!notify) {
    // Serializing the message is worth its cost only if the warning will be written; should that
    // fail too, the interface name stands in.
    if (log::Enabled(log::Level::Warning)) {
      auto text = msg.Payload->SerializeToJson();
      log::Warn("[brixlib] Cast {} to Notify err: {}", text ? *text : msg.Payload->Interface,
                notify.error());
    }
    return;
  }
  if (notifyHookForTest_) notifyHookForTest_(*notify);
  if (auto r = UpdateSite(*notify); !r) {
    log::Warn("[brixlib] Update site from notify err: {}", r.error());
  }
}

Result<void> ApiClient::UpdateSite(const Notify& notify) {
  std::lock_guard lock(siteCacheLock_);
  auto r = ApplyNotify(siteCache_, notify);
  // The index covers devices only, so a change to another component, or a failed one, needs no
  // rebuild.
  if (r && notify.Component == kKindDevice) serviceIndex_.Rebuild(siteCache_.Devices);
  return r;
}

void ApiClient::Stop() {
  sClient_->Stop();
  stopSource_.request_stop();
  // Load and reload tasks have their stop request by now; without a router there is nothing more
  // to do.
  if (!isNotifyRouterStarted_) return;
  stopFlag_ = true;
  std::jthread router;
  {
    std::lock_guard lock(taskLock_);
    // Moved out under the lock but joined after it is released, when the local goes out of scope
    // at the end of Stop. A second Stop finds an empty thread here.
    router = std::move(routerTask_);
  }
  // The stop request wakes a router waiting for traffic, however full its queue is.
  router.request_stop();
}

void ApiClient::SetCacheForTest(Site site) {
  {
    std::lock_guard lock(siteCacheLock_);
    isCacheEnabled_ = true;
    replaceCacheLocked(std::move(site));
  }
  // Counts as a real load, so LoadInBackground does not go on to fetch over the test's site.
  cacheLoaded_ = true;
}

void ApiClient::SetNotifyHookForTest(std::function<void(const Notify&)> hook) {
  // The router task reads the hook without a lock, so it has to be set before StartNotifyRouter.
  notifyHookForTest_ = std::move(hook);
}

}  // namespace brix::sitebrix
