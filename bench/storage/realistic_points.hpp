// Points shaped like the collection pipeline's output: meter power and energy readings and sensor
// reports from 40 devices, each with the eight identity tags and a value and unit field.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "storage/point.hpp"

namespace skelmor::storage::bench {

inline Point RealisticPoint(std::size_t i, brix::TimePoint start) {
  static const char* const kMeasurements[] = {"electricity_meter_power", "electricity_meter_energy",
                                              "sensor_temp.evt.sensor.report"};
  static const char* const kUnits[] = {"W", "kWh", "C"};
  const std::size_t dev = i % 40 + 1;
  const std::size_t kind = (i / 40) % 3;
  const std::string devId = std::to_string(dev);
  TagMap tags{{"location_id", std::to_string(dev % 7 + 1)},
              {"service_id", std::to_string(dev * 3)},
              {"dev_id", devId},
              {"dev_type", kind == 2 ? "sensor.temp" : "meter.main_elec"},
              {"topic", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:" + std::string(kind == 2 ? "sensor_temp" : "meter_elec") +
                            "/ad:" + devId + "_0"},
              {"domain", "site-4711"},
              {"service", kind == 2 ? "sensor_temp" : "meter_elec"},
              {"dir", "import"}};
  FieldMap fields{{"value", 1000.0 + static_cast<double>(i % 977) * 0.37}, {"unit", std::string(kUnits[kind])}};
  auto point = NewPoint(kMeasurements[kind], std::move(tags), std::move(fields),
                        start + std::chrono::microseconds(i));
  return std::move(point.value());
}

// Points first .. first+count-1 of an endless realistic stream starting at `start`.
inline std::vector<Point> RealisticPoints(std::size_t first, std::size_t count, brix::TimePoint start) {
  std::vector<Point> points;
  points.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) points.push_back(RealisticPoint(i, start));
  return points;
}

}  // namespace skelmor::storage::bench
