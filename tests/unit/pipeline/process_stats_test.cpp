// ProcessCounters and the JSON form of a ProcessStats snapshot.
#include "pipeline/process_stats.hpp"

#include <gtest/gtest.h>

#include "pipeline/process_counters.hpp"

namespace skelmor::pipeline {
namespace {

using namespace std::chrono_literals;

// CountWritten takes the policy, the number of points, the write's latency and the time of the
// batch's newest point. Latency follows the order of the calls, while the point time only moves
// forward.
TEST(ProcessCountersTest, WrittenBatchesKeepLastAndMaxLatencyAndTheNewestPoint) {
  ProcessCounters counters;
  EXPECT_EQ(counters.LastPointTime(), std::nullopt);
  const brix::TimePoint t0{std::chrono::seconds(1'700'000'000)};
  counters.CountWritten("gen_default", 3, 40ms, t0 + 5s);
  counters.CountWritten("gen_year", 2, 7ms, t0);          // an older hour of an hourly series
  counters.CountWritten("gen_default", 0, 2ms, t0 + 9s);  // no points: no time
  // The last call counts even though its batch held no points; the maximum stays with the first.
  EXPECT_EQ(counters.LastWriteLatency(), 2ms);
  EXPECT_EQ(counters.MaxWriteLatency(), 40ms);
  // Neither the older t0 nor the t0 + 9s of the empty batch replaces the first batch's time.
  EXPECT_EQ(counters.LastPointTime(), t0 + 5s);
  EXPECT_EQ(counters.BatchesWritten(), 3u);
  // The empty batch raises the batch count to 3 but adds 0 to gen_default.
  EXPECT_EQ(counters.PointsWritten(),
            (std::map<std::string, std::uint64_t>{{"gen_default", 3}, {"gen_year", 2}}));
}

// The three write targets come first and appear as 0 when nothing was written to them; other
// policies follow in the map's order, autogen before gen_month.
TEST(ProcessStatsJsonTest, KeysInOrderWithTheWriteTargetsFirst) {
  // The drop counters are filled by position with 1 to 9, so two swapped members or keys show up
  // as swapped numbers.
  ProcessStats stats{.id = 3,
                     .name = "Default",
                     .state = "RUNNING",
                     .received = 10,
                     .filteredOut = 4,
                     .decodeFailures = 1,
                     .transformErrors = 2,
                     .pointsWritten = {{"gen_month", 1}, {"gen_default", 5}, {"autogen", 2}},
                     .pointsAggregated = 6,
                     .pointsDropped = {1, 2, 3, 4, 5, 6, 7, 8, 9},
                     .batchesWritten = 8,
                     .lastWriteLatencyMs = 3.2000000001,
                     .maxWriteLatencyMs = 41.0,
                     .queueDepth = 9,
                     .lastPointTime = brix::TimePoint{std::chrono::milliseconds(1797328800120)},
                     .pointsSpooled = 10,
                     .pointsReplayed = 11,
                     .spoolBytes = 12};
  // Comparing the dumped text checks the key order too, and that 3.2000000001 ms is rounded to
  // 3.2.
  EXPECT_EQ(
      ToJson(stats).dump(),
      R"({"id":3,"name":"Default","state":"RUNNING","received":10,"filtered_out":4,)"
      R"("decode_failures":1,"transform_errors":2,)"
      R"("points_written":{"gen_raw":0,"gen_default":5,"gen_year":0,"autogen":2,"gen_month":1},)"
      R"("points_aggregated":6,"points_dropped":{"queue_overflow":1,"aggregator_overflow":2,)"
      R"("batch_attempts":3,"waiting_bound":4,"parse_error":5,"field_type_conflict":6,)"
      R"("missing_policy":7,"spool_full":8,"spool_damaged":9},"batches_written":8,)"
      R"("last_write_latency_ms":3.2,"max_write_latency_ms":41.0,"queue_depth":9,)"
      R"("last_point_time":"2026-12-15T10:00:00.120Z",)"
      R"("points_spooled":10,"points_replayed":11,"spool_bytes":12})");
}

}  // namespace
}  // namespace skelmor::pipeline
