// GetMetadataByAddress on a site of 500 devices with 5 services each, for the address of the last
// device: the lookup every accepted measurement makes. Arg 0 walks the device list, arg 1 uses the
// service address index; both give the same answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "brixlib/log.hpp"
#include "metadata/zent_store.hpp"

namespace {

using namespace std::chrono_literals;
using brix::sitebrix::Device;
using brix::sitebrix::Service;
using brix::sitebrix::Site;

constexpr int kDevices = 500;
constexpr int kServicesPerDevice = 5;
const char* const kServiceNames[kServicesPerDevice] = {"meter_elec", "sensor_power", "sensor_temp",
                                                       "out_bin_switch", "battery"};

std::string serviceAddress(int device, int service) {
  return "/rt:dev/rn:zw/ad:1/sv:" + std::string(kServiceNames[service]) + "/ad:" +
         std::to_string(device) + "_0";
}

Site largeSite() {
  Site site;
  for (int d = 1; d <= kDevices; ++d) {
    Device device{.ID = d, .Model = "zw - Norhaven - Main Meter 3P", .Room = d % 20};
    for (int s = 0; s < kServicesPerDevice; ++s) {
      device.Service[kServiceNames[s]] = Service{.Addr = serviceAddress(d, s),
                                                 .Interfaces = {"evt.meter.report"}};
    }
    device.Type = {{"type", "meter"}, {"subtype", "main_elec"}};
    site.AddDevice(std::move(device));
  }
  return site;
}

// A store whose registry never answered (its transport is not even started), with the cache
// filled as a successful load would.
std::unique_ptr<skelmor::metadata::ZentMetadataStore> storeWithLargeSite(bool serviceIndex) {
  auto transport =
      brix::NewMqttTransport("tcp://127.0.0.1:1", "metadata-bench", "", "", true, 1, 1, nullptr);
  auto store = skelmor::metadata::NewZentMetadataStore(
      std::shared_ptr<brix::MqttTransport>(std::move(*transport)),
      {.requestTimeout = 1ms, .reloadPauseUnit = 1ms, .serviceIndex = serviceIndex});
  (void)store->Start();
  store->ApiClientForTest()->SetCacheForTest(largeSite());
  return store;
}

void BM_GetMetadataByAddress(benchmark::State& state) {
  brix::log::Logger::Instance().SetLevel(brix::log::Level::Fatal);
  auto store = storeWithLargeSite(state.range(0) != 0);
  // In the map of services the names sort as battery, meter_elec, out_bin_switch, sensor_power,
  // sensor_temp: the walk finds sensor_temp of the last device after every other address.
  const std::string topic = "pt:j1/mt:evt" + serviceAddress(kDevices, 2);
  for (auto _ : state) {
    auto rec = store->GetMetadataByAddress(topic);
    if (!rec || rec->DeviceID != kDevices) state.SkipWithError("wrong device");
    benchmark::DoNotOptimize(rec);
  }
  (void)store->Stop();
}
BENCHMARK(BM_GetMetadataByAddress)->ArgName("index")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
