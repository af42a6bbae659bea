// The client of the hub core service's site registry: fetches the site model over the bus, keeps
// it in a cache, and keeps the cache current from the service's change notifications.
//
// Threads and locks:
//   siteCacheLock_  guards siteCache_, serviceIndex_ and isCacheEnabled_. Held while a
//                   notification changes the cache, while a reload replaces it and while a lookup
//                   reads it (a CachedSite holds it for its lifetime). Never held while a request
//                   is on the wire.
//   taskLock_       guards the task handles and backgroundReload_.
// The notify router is a task of its own that changes the cache. A lookup that finds the cache
// empty never waits for the registry: it starts one reload in the background, unless a request
// is on the wire or a reload it started is still running, and fails at once with "empty_cache".
// LoadInBackground keeps loading on a task of its own until the site is loaded.
// All public operations are thread-safe. Destroying the client stops it and joins its tasks;
// the transport must outlive the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "brixlib/error.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/sitebrix/notify.hpp"
#include "brixlib/sitebrix/response.hpp"
#include "brixlib/sitebrix/site.hpp"
#include "brixlib/sync_client.hpp"

namespace brix::sitebrix {

inline constexpr std::string_view kZentrixEventTopic = "pt:j1/mt:evt/rt:app/rn:zentrix/ad:1";

struct ApiClientOptions {
  // How long a get request waits for its response.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(5);
  // A failed attempt i of a reload is followed by a pause of i units.
  std::chrono::milliseconds reloadPauseUnit = std::chrono::seconds(5);
  // Lookups by service address use an index instead of walking the devices. Turned off only to
  // measure the walk against the index; both give the same answer.
  bool serviceIndex = true;
};

// Read access to the cached site, holding siteCacheLock until it is destroyed. Keep it short,
// and call no other operation of the client while holding one.
class CachedSite {
 public:
  const Site& Get() const { return *site_; }
  // Site::GetDeviceByServiceAddress on the cached site; nullptr when no device has the address.
  const Device* DeviceByServiceAddress(std::string_view address) const;

 private:
  friend class ApiClient;
  CachedSite(std::unique_lock<std::mutex> lock, const Site& site, const ServiceAddressIndex* index)
      : lock_(std::move(lock)), site_(&site), index_(index) {}

  std::unique_lock<std::mutex> lock_;
  const Site* site_;
  const ServiceAddressIndex* index_;  // nullptr: walk the devices
};

class ApiClient {
 public:
  static constexpr std::size_t kNotifyQueueCapacity = 10;

  // `clientID` names the response topic's resource, the requests' "src" and the router's
  // receive queue. The transport must be started by its owner, who also stops it.
  ApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport,
            ApiClientOptions options = {});
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // From the cache: a copy of the cached site, or "empty_cache" when it is empty (a reload is
  // then started in the background). Not from the cache: fetches the site from the registry,
  // replacing the cache when caching is on; fails with the request's error ("timeout",
  // "publish err: ...") or "wrong brix msg type=<type>".
  [[nodiscard]] Result<Site> GetSite(bool fromCache);
  // Like GetSite(true) without the copy: the cached site under siteCacheLock.
  [[nodiscard]] Result<CachedSite> GetCachedSite();

  // Fetches the site in up to `attempts` attempts, pausing i pause units after failed attempt i
  // (also after the last), and on success puts it into the cache and turns caching on. When
  // every attempt failed, caching is turned off, the cache keeps its content and the last error
  // is returned. Runs on the caller's thread; Stop cuts a pause short and ends the attempts.
  [[nodiscard]] Result<void> ReloadSiteToCache(int attempts);
  // Loads the cache on a task of its own, so that nobody waits for a registry that is down or
  // late: rounds of ReloadSiteToCache(attempts), with their pauses, until a round succeeds,
  // another reload (a lookup's) has loaded the site, or Stop. `onRoundFailed` gets the error of
  // each failed round. Later calls do nothing.
  void LoadInBackground(int attempts, std::function<void(const Error&)> onRoundFailed);
  // True when the cache holds something. When it is empty, starts one reload in the background
  // (unless a request is on the wire or such a reload is running) and returns false at once.
  bool ValidateAndReloadSiteCache();
  // True when the cache has no devices, things, rooms and areas.
  bool IsCacheEmpty() const;

  // Starts the notify router once; later calls do nothing.
  void StartNotifyRouter();
  // Applies one notification to the cache (see ApplyNotify).
  [[nodiscard]] Result<void> UpdateSite(const Notify& notify);
  // Ends the notify router and the loading task, cuts reload pauses short and stops the request
  // client. Does not wait for a request on the wire (up to the request time-out): the destructor
  // does. The router's queue stays registered and its subscription in place: the transport is
  // the owner's.
  void Stop();

  // Seams for tests and benchmarks: fill the cache as a successful reload does; run `hook` on
  // the router task before each notification is applied (set it before StartNotifyRouter).
  void SetCacheForTest(Site site);
  void SetNotifyHookForTest(std::function<void(const Notify&)> hook);

 private:
  [[nodiscard]] Result<Site> fetchSite();
  void replaceCacheLocked(Site site);  // siteCacheLock_ held
  void startBackgroundReload();        // for an empty cache
  void runNotifyRouter(std::stop_token stop);
  void routeNotifications(std::stop_token stop);
  void handleNotification(const Message& msg);

  const std::string clientID_;
  const std::shared_ptr<MqttTransport> mqttTransport_;
  const ApiClientOptions options_;
  const std::unique_ptr<SyncClient> sClient_;

  mutable std::mutex siteCacheLock_;
  Site siteCache_;                    // guarded by siteCacheLock_
  ServiceAddressIndex serviceIndex_;  // guarded by siteCacheLock_
  bool isCacheEnabled_ = false;       // guarded by siteCacheLock_

  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> isNotifyRouterStarted_{false};
  // Get requests waiting for their answer. A lookup's reload waits for none of them to end: a
  // loading round's pauses are when it may ask, so a registry that comes back is seen within one
  // request and one pause, not only after the round's growing pauses.
  std::atomic<int> requestsOnWire_{0};
  std::atomic<bool> cacheLoaded_{false};  // a load (or SetCacheForTest) has filled the cache
  std::stop_source stopSource_;           // cuts reload pauses short
  std::function<void(const Notify&)> notifyHookForTest_;

  std::mutex taskLock_;
  bool backgroundReload_ = false;  // guarded by taskLock_
  std::jthread reloadTask_;        // guarded by taskLock_
  std::jthread routerTask_;        // guarded by taskLock_
  std::jthread loadTask_;          // guarded by taskLock_
};

// A client on the caller's started transport. With `loadCache`, loads the cache at once with
// three attempts, logging a failure.
std::unique_ptr<ApiClient> NewApiClient(std::string clientID,
                                        std::shared_ptr<MqttTransport> transport, bool loadCache,
                                        ApiClientOptions options = {});

}  // namespace brix::sitebrix
