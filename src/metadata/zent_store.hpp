// The metadata store over the hub core service's site registry.
//
// Answers lookups from the registry client's cache, which Start loads and the client's notify
// router keeps current. Lookups may come from any number of threads at once; each runs its walk
// over the cached devices and the copy of the device's fields under the client's siteCacheLock.
// A lookup on an empty cache fails at once with "empty_cache" and leaves the reload to a
// background task of the client, so a caller never waits for the registry; StartInBackground
// spares the starter that wait as well.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brixlib/mqtt_transport.hpp"
#include "brixlib/sitebrix/api_client.hpp"
#include "metadata/metadata_store.hpp"

namespace skelmor::metadata {

class ZentMetadataStore final : public MetadataStore {
 public:
  static constexpr std::string_view kClientName = "skelmor";
  static constexpr int kStartReloadAttempts = 5;

  // `transport` must be started; its owner stops it after Stop.
  explicit ZentMetadataStore(std::shared_ptr<brix::MqttTransport> transport,
                             brix::sitebrix::ApiClientOptions options = {});

  // Fails with "not device" for a topic without "rt:dev", "zApi is not initialized" before
  // Start, "empty_cache" while the cache is empty, "not found" when no cached device lists the
  // service. A device whose type cannot be composed gives a record with an empty DeviceType and a
  // warning line.
  [[nodiscard]] brix::Result<ServiceMetaRec> GetMetadataByAddress(
      std::string_view address) override;
  // Creates the registry client, starts its notify router and loads the cache (five attempts).
  // The store stays usable when loading fails: lookups try again.
  [[nodiscard]] brix::Result<void> Start() override;
  // Start without the wait: the cache is loaded on the client's task, in rounds of five attempts
  // until one succeeds or Stop, and `onLoadFailed` gets the error of each failed round. Lookups
  // meanwhile fail with "empty_cache", so collection goes on without device tags until the site
  // is loaded.
  void StartInBackground(std::function<void(const brix::Error&)> onLoadFailed);
  // Stops the registry client. The client itself lives as long as the store.
  [[nodiscard]] brix::Result<void> Stop() override;

  // The registry client, nullptr before Start.
  brix::sitebrix::ApiClient* ApiClientForTest() { return zApi_.load(); }

 private:
  const std::shared_ptr<brix::MqttTransport> mqt_;
  const brix::sitebrix::ApiClientOptions options_;
  std::mutex startLock_;
  std::unique_ptr<brix::sitebrix::ApiClient> zApiOwner_;  // guarded by startLock_
  std::atomic<brix::sitebrix::ApiClient*> zApi_{nullptr};  // set once by Start

  // The registry client with its notify router started, created by the first call.
  brix::sitebrix::ApiClient& startedClient();
};

// The key under which the registry stores a topic's service address: the topic without its
// first "pt:j1/mt:evt" and its first "pt:j1/mt:cmd", and the same for payload type "j1c1", so a
// compressed reading finds its device as a plain one does.
std::string LookupKey(std::string_view address);

// NewZentMetadataStore(transport): a store on the caller's started transport.
std::unique_ptr<ZentMetadataStore> NewZentMetadataStore(
    std::shared_ptr<brix::MqttTransport> transport, brix::sitebrix::ApiClientOptions options = {});

}  // namespace skelmor::metadata
