#include "spool/spool_database.hpp"

#include <filesystem>
#include <system_error>

namespace skelmor::spool {

brix::Result<void> PrepareSpoolDatabase(SqliteDb& db) {
  // - One process owns the spool. Locked exclusively from the start, SQLite keeps the log's index
  //   in memory: no -shm file beside the two that the bound counts.
  // - Free pages go back to the file system on request (incremental_vacuum), so that the file
  //   shrinks as the spool drains. Takes effect only on a new database, before its first table.
  // - synchronous=FULL syncs the log at every commit: a power cut loses at most the batch being
  //   written. NORMAL may lose the last commits, which the writer already counts as kept.
  // - The spool checkpoints itself (wal_autocheckpoint=0) when it has accounted for the room the
  //   checkpoint needs, and truncates the log each time.
  for (const char* setting :
       {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA auto_vacuum=INCREMENTAL",
        "PRAGMA synchronous=FULL", "PRAGMA wal_autocheckpoint=0", "PRAGMA journal_size_limit=0"}) {
    if (auto done = db.Exec(setting); !done) return done;
  }
  auto mode = db.QueryText("PRAGMA journal_mode=WAL");
  if (!mode) return std::unexpected(mode.error());
  if (*mode != "wal") return brix::Fail("spool: cannot use a write-ahead log (mode {})", *mode);
  return db.Exec(
      "CREATE TABLE IF NOT EXISTS batches (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "points INTEGER NOT NULL, checksum INTEGER NOT NULL, payload BLOB NOT NULL)");
}

brix::Result<void> Checkpoint(SqliteDb& db) { return db.Exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

std::string WalPath(const std::string& path) { return path + "-wal"; }

std::uint64_t FileBytes(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace skelmor::spool
