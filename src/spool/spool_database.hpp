// The spool's SQLite database: its settings, its one table and the file names around it.
//
//   batches(id INTEGER PRIMARY KEY AUTOINCREMENT, points, checksum, payload BLOB)
//
// AUTOINCREMENT keeps ids from ever being reused, also after the newest record was removed: the
// writer may hold the id of a batch that an eviction removed, and its later Remove must not hit
// a newer batch that took the same id.
#pragma once

#include <cstdint>
#include <string>

#include "brixlib/error.hpp"
#include "spool/sqlite_db.hpp"

namespace skelmor::spool {

// Gives the opened database the spool's settings and makes sure its table exists.
[[nodiscard]] brix::Result<void> PrepareSpoolDatabase(SqliteDb& db);

// Copies the write-ahead log into the database file and truncates the log to zero bytes.
[[nodiscard]] brix::Result<void> Checkpoint(SqliteDb& db);

// The write-ahead log's file next to the database at `path`.
std::string WalPath(const std::string& path);

// The size of a file, 0 when it is absent.
std::uint64_t FileBytes(const std::string& path);

}  // namespace skelmor::spool
