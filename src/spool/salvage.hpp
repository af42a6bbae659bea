// Rebuilds a damaged spool database: what SQLite calls corrupt, or a file that is no database.
//
// Every record that can still be found and read whole (its checksum and batch intact) is copied,
// with its id, into a new database; the damaged file and its log are set aside as
// "<path>.damaged" and "<path>.damaged-wal" (replacing older ones) and the new database takes
// the path. Records that were found but are damaged are counted in `damaged`; rows in pages that
// can no longer be read at all cannot be counted. Never leaves `path` without a usable database
// unless the folder refuses the files.
#pragma once

#include <string>

#include "brixlib/error.hpp"
#include "spool/spool.hpp"

namespace skelmor::spool {

[[nodiscard]] brix::Result<void> SalvageSpool(const std::string& path, DamageTally& damaged);

}  // namespace skelmor::spool
