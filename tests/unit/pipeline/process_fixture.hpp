// A process wired to an in-memory storage, an in-memory metadata store and a manual clock; no
// broker is needed until Start.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "pipeline/process.hpp"
#include "support/memory_metadata_store.hpp"
#include "support/memory_storage.hpp"

namespace skelmor::pipeline {

using namespace std::chrono_literals;

inline const brix::TimePoint kNow = std::chrono::sys_days{std::chrono::May / 1 / 2024} + 10h;
inline const std::string kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
inline const std::string kSetpoint = "thermostat.evt.setpoint.report";  // gen_default

// A record that keeps every message: one entry filter without conditions.
inline ProcessConfig PassAllConfig(IDt id = 7) {
  return ProcessConfig{.ID = id,
                       .MqttBrokerAddr = "tcp://127.0.0.1:1",  // never contacted before Start
                       .InfluxDB = "db1",
                       .BatchMaxSize = 1000,
                       .SaveInterval = 1000,
                       .Filters = std::vector<Filter>{{.ID = 1, .IsAtomic = true}},
                       .Profile = "optimized"};
}

inline brix::BrixMessagePtr MeterMessage(std::string unit = "W", double value = 1234.5) {
  auto msg = brix::NewMessage("evt.meter.report", "meter_elec", "float", value,
                              brix::Props{{"unit", std::move(unit)}}, std::nullopt, nullptr);
  msg->Source = "-";
  return msg;
}

class ProcessFixture : public ::testing::Test {
 protected:
  // A process on the fixture's storage, store and clock; `adjust` changes the options further.
  std::unique_ptr<Process> makeProcess(ProcessConfig config,
                                       std::function<void(ProcessOptions&)> adjust = {}) {
    ProcessOptions options{
        .storageFactory = [this](const ProcessConfig&)
            -> brix::Result<std::shared_ptr<storage::DataStorage>> { return storage_; },
        .now = [this] { return brix::TimePoint(brix::TimePoint::duration(now_.load())); },
        .writer = {.retryPause = 5ms, .maxWaitingBatches = 10},
        .aggregationInterval = 24h};
    if (adjust) adjust(options);
    auto process = NewProcess(std::move(config), std::move(options));
    process->SetMetadataStore(store_);
    return process;
  }
  void setNow(brix::TimePoint t) { now_.store(t.time_since_epoch().count()); }

  // Delivers a message as the transport would.
  static void deliver(Process& process, const std::string& topic, const brix::BrixMessagePtr& msg) {
    auto address = brix::NewAddressFromString(topic);
    ASSERT_TRUE(address.has_value());
    process.onMessage(topic, *address, msg, {});
  }

  std::shared_ptr<testing::MemoryStorage> storage_ = std::make_shared<testing::MemoryStorage>();
  std::shared_ptr<testing::MemoryMetadataStore> store_ =
      std::make_shared<testing::MemoryMetadataStore>();
  std::atomic<brix::TimePoint::rep> now_{kNow.time_since_epoch().count()};
};

}  // namespace skelmor::pipeline
