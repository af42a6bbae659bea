// The storage of a collection process, chosen by its record's StorageType.
#pragma once

#include <functional>
#include <memory>

#include "brixlib/error.hpp"
#include "integration/tsdb/process_config.hpp"
#include "integration/tsdb/storage/data_storage.hpp"

namespace skelmor::tsdb {

// Makes the storage a process writes to; called by every Init of the process.
using StorageFactory =
    std::function<brix::Result<std::shared_ptr<storage::DataStorage>>(const ProcessConfig& config)>;

// "influxdb" or empty: the InfluxDB 1.x storage of InfluxAddr, InfluxUsername, InfluxPassword,
// InfluxDB and Profile. "csv" and "influxdbV2" are not available yet and fail with
// "storage type <type> is not available in this build"; any other type fails with
// "unknown storage type <type>". Logs the "Configuring ... data store" line of the type.
[[nodiscard]] brix::Result<std::shared_ptr<storage::DataStorage>> NewStorage(
    const ProcessConfig& config);

}  // namespace skelmor::tsdb
