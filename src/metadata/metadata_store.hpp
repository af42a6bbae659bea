// Device metadata of a service, and the interface through which the collection pipeline asks
// for it.
//
// A measurement event names only the service that sent it; the pipeline tags every stored point
// with the device that owns that service, its room and its kind, and picks how a high-frequency
// series is aggregated by the device's model. The transform and the process depend only on this
// header, not on how the answer is found.
#pragma once

#include <string>
#include <string_view>

#include "brixlib/error.hpp"

namespace skelmor::metadata {

// A plain value: every lookup returns a fresh copy that the receiver may keep.
struct ServiceMetaRec {
  std::string Address;     // the service address that was looked up, as the site registry writes it
  long DeviceID = 0;       // the device's id in the site registry
  long LocationID = 0;     // the device's room id; 0 when the device has no room
  std::string DeviceType;  // "meter.main_elec", "chargepoint.car_charger"; "none" for a null
                           // type; empty when it cannot be composed
  std::string DeviceModel;  // e.g. "zb - Develco Products A/S - EMIZB-132"

  bool operator==(const ServiceMetaRec&) const = default;
};

// Device metadata by service address. One store is shared by all collection processes.
// GetMetadataByAddress is called from the delivery tasks of every process at once, so an
// implementation must allow concurrent lookups while its data changes.
class MetadataStore {
 public:
  virtual ~MetadataStore() = default;

  // `address` is the topic of an incoming message without any global prefix. On success the
  // record describes the device that owns the named service; on failure the error says why (the
  // record is then the empty ServiceMetaRec{}, and callers treat every failure alike).
  [[nodiscard]] virtual brix::Result<ServiceMetaRec> GetMetadataByAddress(
      std::string_view address) = 0;

  // Prepares the store. A store whose start failed may still be asked and then tries again to
  // get its data.
  [[nodiscard]] virtual brix::Result<void> Start() = 0;

  // Releases what Start took; the store is not started again afterwards.
  [[nodiscard]] virtual brix::Result<void> Stop() = 0;
};

}  // namespace skelmor::metadata
