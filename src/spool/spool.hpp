// The durable spool of one collection process: the batches its store could not take, kept on disk
// until the store is back, in a bounded SQLite database (WAL mode, one transaction per batch).
//
// The writer task appends a batch that it would otherwise drop, replays the oldest one first and
// removes it only after the store has confirmed it, so a replay is at least once. Each record
// carries its own checksum: opening the spool reads every record, and a damaged one (a torn tail,
// flipped bytes, a cut file) is removed and counted instead of failing the start.
//
// The bound holds for the files on disk (database and its write-ahead log): an append that would
// pass it first evicts the oldest batches, and reports what it evicted. A batch that alone passes
// the bound is refused. Every call except the figures must come from one thread (the writer's);
// the figures are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brixlib/error.hpp"
#include "storage/point.hpp"

namespace skelmor::spool {

// Records found damaged and removed: at opening, or later when a record is read.
struct DamageTally {
  std::uint64_t records = 0;
  std::uint64_t points = 0;  // the points of the damaged records whose count could still be read
};

// The oldest batches an append evicted to stay within the bound.
struct Eviction {
  std::uint64_t batches = 0;
  std::uint64_t points = 0;
};

struct SpooledBatch {
  std::int64_t id = 0;  // older batches have smaller ids
  storage::PointBatch batch;
};

class Spool {
 public:
  // Opens the spool database at `path`, creating it and its folder when absent, bounded to
  // `maxBytes` on disk. Damaged records are removed and added to `damaged`. A file that is not a
  // database at all is set aside (renamed with the suffix ".damaged") and a new spool is started;
  // a database that SQLite finds damaged is set aside the same way, its intact records first
  // copied into the new spool. Fails only when no spool can be opened at `path`.
  [[nodiscard]] static brix::Result<std::unique_ptr<Spool>> Open(const std::string& path,
                                                                 std::uint64_t maxBytes,
                                                                 DamageTally& damaged);
  virtual ~Spool() = default;

  // Stores the batch in one transaction, evicting the oldest batches first when it would not fit.
  // Fails with kind InvalidInput when the batch alone passes the bound.
  [[nodiscard]] virtual brix::Result<Eviction> Append(const storage::PointBatch& batch) = 0;
  // The oldest batch, or none when the spool is empty. A damaged record met on the way is removed
  // and added to `damaged`.
  [[nodiscard]] virtual brix::Result<std::optional<SpooledBatch>> Oldest(DamageTally& damaged) = 0;
  // Removes a batch once its store has confirmed it. Removing an absent id does nothing.
  [[nodiscard]] virtual brix::Result<void> Remove(std::int64_t id) = 0;

  // Figures: bytes on disk, batches and points held.
  virtual std::uint64_t Bytes() const = 0;
  virtual std::size_t Batches() const = 0;
  virtual std::uint64_t Points() const = 0;
};

}  // namespace skelmor::spool
