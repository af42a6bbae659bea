// The storage of a collection process, chosen by its record's StorageType.
#pragma once

#include <functional>
#include <memory>

#include "brixlib/error.hpp"
#include "pipeline/process_config.hpp"
#include "storage/data_storage.hpp"
#include "storage/write_compression.hpp"

namespace skelmor::pipeline {

// Makes the storage a process writes to; called by every Init of the process.
using StorageFactory =
    std::function<brix::Result<std::shared_ptr<storage::DataStorage>>(const ProcessConfig& config)>;

// "influxdb" or empty: the InfluxDB 1.x storage of InfluxAddr, InfluxUsername, InfluxPassword,
// InfluxDB and Profile (fails on an unusable address). "influxdbV2": the InfluxDB 2.x storage of
// InfluxAddr with InfluxPassword as its access token, organisation InfluxDB, Profile. "csv": the
// CSV storage of StoragePath. Any other type fails with "unknown storage type <type>". Logs the
// "Configuring ... data store" line of the type.
[[nodiscard]] brix::Result<std::shared_ptr<storage::DataStorage>> NewStorage(
    const ProcessConfig& config);

// NewStorage whose InfluxDB storages send their write bodies as `compression` says, instead of by
// the automatic rule (gzip to remote stores, plain to loopback ones).
StorageFactory StorageFactoryWith(storage::WriteCompression compression);

// The compression that the variable SKELMOR_WRITE_GZIP asks for: "always", "never", or "auto"
// (also when unset). Tests and benchmarks use it to measure both kinds of write against servers
// on loopback. Any other value is refused with an error naming the three.
[[nodiscard]] brix::Result<storage::WriteCompression> WriteCompressionFromEnvironment();

}  // namespace skelmor::pipeline
