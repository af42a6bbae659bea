#include "spool/salvage.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "brixlib/log.hpp"
#include "spool/spool_database.hpp"
#include "spool/spool_record.hpp"

namespace skelmor::spool {
namespace {

namespace fs = std::filesystem;

// The ids of the rows that can be reached: from the front until a damaged page stops the scan,
// then from the back until the same, so that one damaged page loses only the rows below it.
std::vector<std::int64_t> reachableIds(SqliteDb& db) {
  std::vector<std::int64_t> ids;
  for (const bool ascending : {true, false}) {
    const std::int64_t after = ids.empty() ? 0 : ids.back();
    auto scan = db.Prepare(ascending ? "SELECT id FROM batches ORDER BY id"
                                     : "SELECT id FROM batches WHERE id > ? ORDER BY id DESC");
    if (!scan) return ids;
    if (!ascending) scan->Bind(1, after);
    std::vector<std::int64_t> found;
    for (auto row = scan->Step(); row && *row; row = scan->Step()) {
      found.push_back(scan->Integer(0));
    }
    if (!ascending) std::reverse(found.begin(), found.end());
    ids.insert(ids.end(), found.begin(), found.end());
  }
  return ids;
}

// Reads one row of the damaged database: its points when that column can still be read, its
// batch when the whole record is intact.
struct SalvagedRow {
  std::optional<std::int64_t> points;
  std::optional<PackedRecord> record;
};

SalvagedRow readRow(SqliteDb& db, std::int64_t id) {
  SalvagedRow row;
  // The small columns come first in the row, so that they read even when the payload's pages
  // do not.
  if (auto small = db.Prepare("SELECT points FROM batches WHERE id = ?")) {
    small->Bind(1, id);
    if (auto found = small->Step(); found && *found) row.points = small->Integer(0);
  }
  auto full = db.Prepare("SELECT checksum, payload FROM batches WHERE id = ?");
  if (!full) return row;
  full->Bind(1, id);
  if (auto found = full->Step(); !found || !*found) return row;
  const std::string_view payload = full->Blob(1);
  if (!UnpackRecord(payload, full->Integer(0))) return row;
  row.record = PackedRecord{.payload = std::string(payload),
                            .checksum = static_cast<std::uint32_t>(full->Integer(0))};
  return row;
}

// A file cut short (a torn tail) is no database to SQLite at all. Grown back with zeros to the
// size its header names, only the pages that were cut off are damaged. A header that names more
// than twice the bound is itself damaged and left alone.
void growCutFile(const std::string& path, std::uint64_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  char header[32] = {};
  if (!in.read(header, sizeof header)) return;
  if (std::string_view(header, 16) != std::string_view("SQLite format 3\0", 16)) return;
  const auto byte = [&](int i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(header[i]));
  };
  std::uint64_t pageSize = byte(16) << 8 | byte(17);
  if (pageSize == 1) pageSize = 65536;
  const std::uint64_t pages = byte(28) << 24 | byte(29) << 16 | byte(30) << 8 | byte(31);
  const std::uint64_t named = pageSize * pages;
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec || named <= size || named > 2 * maxBytes) return;
  fs::resize_file(path, named, ec);
}

// Copies what can be read from the database at `from` into the new one; counts the damage.
brix::Result<void> copyReadable(const std::string& from, SqliteDb& to, DamageTally& damaged,
                                std::size_t& copied) {
  auto old = SqliteDb::Open(from);
  if (!old) return {};  // nothing to read: the new spool starts empty
  // As the spool itself does: no -shm file, and the log (if any) read into memory.
  (void)old->Exec("PRAGMA locking_mode=EXCLUSIVE");
  auto begin = to.Exec("BEGIN IMMEDIATE");
  if (!begin) return begin;
  auto insert =
      to.Prepare("INSERT INTO batches (id, points, checksum, payload) VALUES (?, ?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  const std::vector<std::int64_t> ids = reachableIds(*old);
  std::int64_t lastId = 0;
  for (const std::int64_t id : ids) {
    lastId = std::max(lastId, id);
    SalvagedRow row = readRow(*old, id);
    if (!row.record || !row.points) {
      ++damaged.records;
      damaged.points +=
          static_cast<std::uint64_t>(std::max<std::int64_t>(row.points.value_or(0), 0));
      continue;
    }
    insert->Bind(1, id);
    insert->Bind(2, *row.points);
    insert->Bind(3, std::int64_t{row.record->checksum});
    insert->Bind(4, row.record->payload);
    auto done = insert->Step();
    insert->Reset();
    if (!done) return std::unexpected(done.error());
    ++copied;
  }
  // Ids stay above every id the damaged spool handed out.
  auto sequence = old->QueryInteger("SELECT seq FROM sqlite_sequence WHERE name = 'batches'");
  const std::int64_t next = std::max(lastId, sequence.value_or(0));
  // Batches leave the spool oldest first, so the ids from the oldest found to the last one handed
  // out were all held: those not found were in pages that are lost (their points are unknown).
  // Only records removed as damaged at an earlier opening leave other gaps, and are rare.
  if (!ids.empty()) {
    damaged.records += static_cast<std::uint64_t>(next - ids.front() + 1) - ids.size();
  }
  if (auto done = to.Exec("DELETE FROM sqlite_sequence WHERE name = 'batches'"); !done) return done;
  auto seq = to.Prepare("INSERT INTO sqlite_sequence (name, seq) VALUES ('batches', ?)");
  if (!seq) return std::unexpected(seq.error());
  seq->Bind(1, next);
  if (auto done = seq->Step(); !done) return std::unexpected(done.error());
  return to.Exec("COMMIT");
}

// Renames `from` to `to`, replacing it; removes `to` when `from` is absent.
brix::Result<void> replace(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) {
    fs::remove(to, ec);
    return {};
  }
  fs::rename(from, to, ec);
  if (ec) return brix::Fail("spool: cannot rename {} to {}: {}", from, to, ec.message());
  return {};
}

}  // namespace

brix::Result<void> SalvageSpool(const std::string& path, std::uint64_t maxBytes,
                                DamageTally& damaged) {
  const std::string rebuilt = path + ".salvage";
  std::error_code ec;
  fs::remove(rebuilt, ec);
  fs::remove(WalPath(rebuilt), ec);
  std::size_t copied = 0;
  DamageTally found;
  {
    auto fresh = SqliteDb::Open(rebuilt);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto done = PrepareSpoolDatabase(*fresh); !done) return done;
    growCutFile(path, maxBytes);
    if (auto done = copyReadable(path, *fresh, found, copied); !done) return done;
    if (auto done = Checkpoint(*fresh); !done) return done;
  }
  const std::string aside = path + ".damaged";
  for (auto [from, to] : {std::pair{path, aside}, std::pair{WalPath(path), WalPath(aside)}}) {
    if (auto done = replace(from, to); !done) return done;
  }
  fs::remove(path + "-shm", ec);
  if (auto done = replace(rebuilt, path); !done) return done;
  fs::remove(WalPath(rebuilt), ec);
  damaged.records += found.records;
  damaged.points += found.points;
  brix::log::Warn("spool {} was damaged: kept {} batches, lost {} ({} points), set aside as {}",
                  path, copied, found.records, found.points, aside);
  return {};
}

}  // namespace skelmor::spool
