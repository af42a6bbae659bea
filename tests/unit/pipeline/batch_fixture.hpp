// Batches for the writer's tests.
#pragma once

#include <cstddef>
#include <string>

#include "storage/point.hpp"

namespace skelmor::pipeline {

// A batch of `points` points of measurement "m" in database "db1", named by its retention policy.
inline storage::PointBatch BatchOf(std::string rp, std::size_t points) {
  storage::PointBatch batch{.Database = "db1", .RetentionPolicy = std::move(rp)};
  for (std::size_t i = 0; i < points; ++i) {
    auto p = storage::NewPoint("m", {}, {{"value", static_cast<double>(i)}}, brix::TimePoint{});
    batch.Points.push_back(*p);
  }
  return batch;
}

}  // namespace skelmor::pipeline
