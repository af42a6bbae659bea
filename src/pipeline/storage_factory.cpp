/*
 * Selects and creates the data store named by a process's configuration. NewStorage and the
 * factory from StorageFactoryWith both end in newStorage and differ only in the compression they
 * pass, so a new storage type is added in one place. WriteCompressionFromEnvironment yields a
 * value that can be given to StorageFactoryWith.
 */
#include "pipeline/storage_factory.hpp"

#include <cstdlib>
#include <string_view>

#include "brixlib/log.hpp"
#include "storage/csv/csv_storage.hpp"
#include "storage/influxdb_v1/influx_v1_storage.hpp"
#include "storage/influxdb_v2/influx_v2_storage.hpp"

namespace skelmor::pipeline {

namespace log = brix::log;

namespace {

brix::Result<std::shared_ptr<storage::DataStorage>> newStorage(
    const ProcessConfig& config, storage::WriteCompression compression) {
  const std::string& type = config.StorageType;
  // An empty type falls back to InfluxDB 1.x. The comparisons are exact and case-sensitive, so
  // "CSV" ends in the error below.
  if (type == "influxdb" || type.empty()) {
    log::Info("<tsdb> Configuring influxDB data store");
    auto created = storage::NewInfluxV1Storage(
        config.InfluxAddr, config.InfluxUsername, config.InfluxPassword, config.InfluxDB,
        config.Profile, storage::kDefaultRequestTimeout, compression);
    // This is the one storage whose creation reports an error here; it is passed on unchanged.
    if (!created) return std::unexpected(created.error());
    return std::shared_ptr<storage::DataStorage>(std::move(*created));
  }
  // The compression setting has no effect on this branch, since CSV storage is not given it.
  if (type == "csv") {
    log::Info("<tsdb> Configuring CSV data store");
    return std::shared_ptr<storage::DataStorage>(storage::NewCsvStorage(config.StoragePath));
  }
  if (type == "influxdbV2") {
    log::Info("<tsdb> Configuring influxDBV2 data store");
    // The password field carries the access token.
    return std::shared_ptr<storage::DataStorage>(
        storage::NewInfluxV2Storage(config.InfluxAddr, config.InfluxPassword, config.InfluxDB,
                                    config.Profile, storage::kDefaultRequestTimeout, compression));
  }
  return brix::Fail("unknown storage type {}", type);
}

}  // namespace

brix::Result<std::shared_ptr<storage::DataStorage>> NewStorage(const ProcessConfig& config) {
  return newStorage(config, storage::WriteCompression::Automatic);
}

StorageFactory StorageFactoryWith(storage::WriteCompression compression) {
  // The compression is captured by value, so the factory can outlive this call.
  return [compression](const ProcessConfig& config) { return newStorage(config, compression); };
}

brix::Result<storage::WriteCompression> WriteCompressionFromEnvironment() {
  const char* value = std::getenv("SKELMOR_WRITE_GZIP");
  // A null pointer must not reach string_view, so an unset variable is replaced first. A variable
  // set to an empty text is not replaced and is refused below.
  const std::string_view text = value ? value : "auto";
  if (text == "auto") return storage::WriteCompression::Automatic;
  if (text == "always") return storage::WriteCompression::Gzip;
  if (text == "never") return storage::WriteCompression::Plain;
  return brix::Fail(brix::ErrorKind::InvalidInput,
                    "SKELMOR_WRITE_GZIP is \"{}\": use always, never or auto", text);
}

}  // namespace skelmor::pipeline
