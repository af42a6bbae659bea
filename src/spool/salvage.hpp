// Rebuilds a damaged spool database: what SQLite calls corrupt, or a file that is no database.
//
// A file cut short is first grown back with zeros to the size its header names (when that is
// not past twice `maxBytes`), so that SQLite reads the pages that are left. Every record that can
// still be found and read whole (its checksum and batch intact) is copied,
// with its id, into a new database; the damaged file and its log are set aside as
// "<path>.damaged" and "<path>.damaged-wal" (replacing older ones) and the new database takes
// the path. Counted in `damaged`: the records found damaged, and the ids between the oldest
// record found and the last id handed out that were not found (batches leave the spool oldest
// first, so those were held). Older records in lost pages cannot be counted.
#pragma once

#include <string>

#include "brixlib/error.hpp"
#include "spool/spool.hpp"

namespace skelmor::spool {

[[nodiscard]] brix::Result<void> SalvageSpool(const std::string& path, std::uint64_t maxBytes,
                                              DamageTally& damaged);

}  // namespace skelmor::spool
