/*
 * Answers metadata lookups by turning a topic into a registry key, finding the device in the
 * client's cached site and copying its fields into a record. Both ways of starting go through
 * startedClient, which creates the client once and publishes its pointer for lookups and Stop to
 * read.
 */
#include "metadata/zent_store.hpp"

#include <utility>

#include "brixlib/log.hpp"
#include "metadata/device_type.hpp"

namespace skelmor::metadata {
namespace {

namespace log = brix::log;

void eraseFirst(std::string& text, std::string_view part) {
  if (auto pos = text.find(part); pos != std::string::npos) text.erase(pos, part.size());
}

std::string recordText(const ServiceMetaRec& r) {
  return fmt::format("{{{} {} {} {} {}}}", r.Address, r.DeviceID, r.LocationID, r.DeviceType,
                     r.DeviceModel);
}

}  // namespace

// For example, "pt:j1c1/mt:evt/rt:dev/x" becomes "/rt:dev/x": the slash after the prefix stays and
// is part of the key.
std::string LookupKey(std::string_view address) {
  std::string key(address);
  // Compressed ("j1c1") readings come from the same services as plain ones.
  for (std::string_view prefix :
       {"pt:j1/mt:evt", "pt:j1c1/mt:evt", "pt:j1/mt:cmd", "pt:j1c1/mt:cmd"}) {
    eraseFirst(key, prefix);
  }
  return key;
}

ZentMetadataStore::ZentMetadataStore(std::shared_ptr<brix::MqttTransport> transport,
                                     brix::sitebrix::ApiClientOptions options)
    : mqt_(std::move(transport)), options_(options) {}

std::unique_ptr<ZentMetadataStore> NewZentMetadataStore(
    std::shared_ptr<brix::MqttTransport> transport, brix::sitebrix::ApiClientOptions options) {
  return std::make_unique<ZentMetadataStore>(std::move(transport), options);
}

// The lock lets concurrent starts create only one client. The pointer is stored after
// construction, so a lookup, which does not take startLock_, sees either null or a complete
// client. The notify router is started outside the lock and on every call, not just the first.
brix::sitebrix::ApiClient& ZentMetadataStore::startedClient() {
  brix::sitebrix::ApiClient* api = nullptr;
  {
    std::lock_guard lock(startLock_);
    if (!zApiOwner_) {
      zApiOwner_ = brix::sitebrix::NewApiClient(std::string(kClientName), mqt_, false, options_);
      zApi_.store(zApiOwner_.get());
    }
    api = zApiOwner_.get();
  }
  api->StartNotifyRouter();
  return *api;
}

brix::Result<void> ZentMetadataStore::Start() {
  return startedClient().ReloadSiteToCache(kStartReloadAttempts);
}

void ZentMetadataStore::StartInBackground(std::function<void(const brix::Error&)> onLoadFailed) {
  startedClient().LoadInBackground(kStartReloadAttempts, std::move(onLoadFailed));
}

brix::Result<void> ZentMetadataStore::Stop() {
  // Null before any start, when there is nothing to stop. The pointer stays set afterwards.
  if (auto* api = zApi_.load()) api->Stop();
  return {};
}

brix::Result<ServiceMetaRec> ZentMetadataStore::GetMetadataByAddress(std::string_view address) {
  if (address.find("rt:dev") == std::string_view::npos) return brix::Fail("not device");
  std::string key = LookupKey(address);
  log::Trace("Doing lookup of {}", key);
  auto* api = zApi_.load();
  if (!api) return brix::Fail("zApi is not initialized");
  log::Trace("GetMetadataByAddress {}", key);

  auto site = api->GetCachedSite();  // holds siteCacheLock until the record is filled
  if (!site) return brix::Fail(site.error());
  // The result points at a device of the cached site, so it may be used only while `site` is
  // alive.
  const brix::sitebrix::Device* device = site->DeviceByServiceAddress(key);
  if (!device) return brix::Fail("not found");

  ServiceMetaRec rec{.Address = std::move(key),
                     .DeviceID = static_cast<long>(device->ID),
                     .LocationID = static_cast<long>(device->Room.value_or(0)),
                     .DeviceType = {},
                     .DeviceModel = device->Model};
  // A type that cannot be composed does not fail the lookup: the ids and the model are still
  // returned. This branch, with its warning, runs while `site` still holds the cache lock.
  if (auto type = ComposeDeviceType(*device)) {
    rec.DeviceType = std::move(*type);
  } else {
    log::Warn("Get type for devID={} meta={} err: {}", device->ID, recordText(rec), type.error());
  }
  return rec;
}

}  // namespace skelmor::metadata
