// The Spool on SQLite (see spool.hpp and spool_database.hpp).
//
// The bound: the database file and its log are measured after every change. Before an insert the
// spool checks, from the record's size, the worst the insert can do: the database grows by every
// page it writes that no free page takes, and until the checkpoint after the insert truncates the
// log, the log holds all those pages as well. Room for one removal's log stays free besides.
// Oldest records are deleted until that worst case fits, and free pages given back to the file
// system (incremental_vacuum) until the file itself leaves room for the log.
#include <atomic>
#include <filesystem>
#include <system_error>

#include "spool/salvage.hpp"
#include "spool/spool.hpp"
#include "spool/spool_database.hpp"
#include "spool/spool_record.hpp"

namespace skelmor::spool {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kWalHeaderBytes = 32;
constexpr std::uint64_t kWalFrameHeaderBytes = 24;
// New pages an insert may take besides the record's own: a leaf split makes up to three.
constexpr std::uint64_t kSplitPages = 3;
// Pages an insert changes in place: page 1, the leaf, the sequence row's page, the free-list
// trunk and the pointer map of the new pages.
constexpr std::uint64_t kChangedPages = 5;
// The log frames of one removal: its leaf, page 1, the free-list trunk, pointer maps.
constexpr std::uint64_t kRemoveFrames = 6;
// An empty spool: page 1, a pointer map, the table and the sequence table.
constexpr std::uint64_t kEmptyPages = 4;

// What an insert writes: the pages the database may grow by, and the frames of its log.
struct InsertCost {
  std::uint64_t newPages = 0;
  std::uint64_t frames = 0;
};

struct Sizes {
  std::uint64_t db = 0;
  std::uint64_t wal = 0;
  std::uint64_t freePages = 0;
};

class SqliteSpool final : public Spool {
 public:
  SqliteSpool(std::string path, std::uint64_t maxBytes, SqliteDb db, std::uint64_t pageSize)
      : path_(std::move(path)), maxBytes_(maxBytes), db_(std::move(db)), pageSize_(pageSize) {}

  brix::Result<Eviction> Append(const storage::PointBatch& batch) override;
  brix::Result<std::optional<SpooledBatch>> Oldest(DamageTally& damaged) override;
  brix::Result<void> Remove(std::int64_t id) override;

  std::uint64_t Bytes() const override { return bytes_.load(std::memory_order_relaxed); }
  std::size_t Batches() const override { return batches_.load(std::memory_order_relaxed); }
  std::uint64_t Points() const override { return points_.load(std::memory_order_relaxed); }

  // Reads every record and removes the damaged ones, gives the free pages back and loads the
  // figures.
  brix::Result<void> CheckRecords(DamageTally& damaged);
  bool DamageSeen() const { return db_.DamageSeen(); }

 private:
  // Page arithmetic of the bound. A record's pages: its overflow pages and its cell, rounded up.
  std::uint64_t recordPages(std::size_t payloadBytes) const {
    return (payloadBytes + 64) / (pageSize_ - 4) + 1;
  }
  InsertCost insertCost(std::size_t payloadBytes) const {
    const std::uint64_t pages = recordPages(payloadBytes);
    // A pointer-map page maps pageSize/5 pages.
    const std::uint64_t newPages = pages + kSplitPages + pages / (pageSize_ / 5) + 1;
    return {.newPages = newPages, .frames = newPages + kChangedPages};
  }
  std::uint64_t logBytes(std::uint64_t frames) const {
    return kWalHeaderBytes + frames * (pageSize_ + kWalFrameHeaderBytes);
  }
  // What the files take at most, from `baseBytes` on, while an insert is written and checkpointed
  // (the log is truncated only after the database took its pages), leaving room for a removal.
  std::uint64_t worstWith(std::uint64_t baseBytes, std::uint64_t newPages,
                          const InsertCost& cost) const {
    return baseBytes + newPages * pageSize_ + logBytes(cost.frames) + logBytes(kRemoveFrames);
  }

  [[nodiscard]] brix::Result<Sizes> sizes();
  [[nodiscard]] brix::Result<void> loadFigures();
  void noteBytes(const Sizes& sizes) {
    bytes_.store(sizes.db + sizes.wal, std::memory_order_relaxed);
  }
  [[nodiscard]] brix::Result<void> makeRoom(const InsertCost& cost, Eviction& evicted);
  [[nodiscard]] brix::Result<void> evictOldest(std::uint64_t bytesWanted, Eviction& evicted);
  [[nodiscard]] brix::Result<void> vacuum(std::uint64_t pages);
  [[nodiscard]] brix::Result<void> vacuumWithinBound(const Sizes& sizes);
  [[nodiscard]] brix::Result<void> shrink();
  [[nodiscard]] brix::Result<void> deleteRecord(std::int64_t id, std::int64_t points);
  [[nodiscard]] brix::Result<void> inTransaction(const auto& change);

  const std::string path_;
  const std::uint64_t maxBytes_;
  SqliteDb db_;
  const std::uint64_t pageSize_;
  RecordPacker packer_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::size_t> batches_{0};
  std::atomic<std::uint64_t> points_{0};
};

brix::Result<void> SqliteSpool::inTransaction(const auto& change) {
  if (auto begun = db_.Exec("BEGIN IMMEDIATE"); !begun) return begun;
  brix::Result<void> changed = change();
  if (!changed) {
    (void)db_.Exec("ROLLBACK");
    return changed;
  }
  return db_.Exec("COMMIT");
}

brix::Result<Sizes> SqliteSpool::sizes() {
  auto freePages = db_.QueryInteger("PRAGMA freelist_count");
  if (!freePages) return std::unexpected(freePages.error());
  return Sizes{.db = FileBytes(path_),
               .wal = FileBytes(WalPath(path_)),
               .freePages = static_cast<std::uint64_t>(*freePages)};
}

brix::Result<void> SqliteSpool::loadFigures() {
  auto figures = db_.Prepare("SELECT count(*), coalesce(sum(points), 0) FROM batches");
  if (!figures) return std::unexpected(figures.error());
  if (auto row = figures->Step(); !row) return std::unexpected(row.error());
  batches_ = static_cast<std::size_t>(figures->Integer(0));
  points_ = static_cast<std::uint64_t>(figures->Integer(1));
  auto now = sizes();
  if (!now) return std::unexpected(now.error());
  noteBytes(*now);
  return {};
}

brix::Result<void> SqliteSpool::CheckRecords(DamageTally& damaged) {
  std::vector<std::pair<std::int64_t, std::int64_t>> bad;  // id, points
  {
    auto all = db_.Prepare("SELECT id, points, checksum, payload FROM batches ORDER BY id");
    if (!all) return std::unexpected(all.error());
    for (;;) {
      auto row = all->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (!UnpackRecord(all->Blob(3), all->Integer(2))) {
        bad.emplace_back(all->Integer(0), all->Integer(1));
      }
    }
  }
  auto removed = inTransaction([&]() -> brix::Result<void> {
    auto remove = db_.Prepare("DELETE FROM batches WHERE id = ?");
    if (!remove) return std::unexpected(remove.error());
    for (const auto& [id, points] : bad) {
      remove->Bind(1, id);
      auto done = remove->Step();
      remove->Reset();
      if (!done) return std::unexpected(done.error());
    }
    return db_.Exec("PRAGMA incremental_vacuum");
  });
  if (!removed) return removed;
  for (const auto& [id, points] : bad) {
    ++damaged.records;
    damaged.points += static_cast<std::uint64_t>(std::max<std::int64_t>(points, 0));
  }
  if (auto done = Checkpoint(db_); !done) return done;
  return loadFigures();
}

brix::Result<void> SqliteSpool::deleteRecord(std::int64_t id, std::int64_t points) {
  auto removed = inTransaction([&]() -> brix::Result<void> {
    auto remove = db_.Prepare("DELETE FROM batches WHERE id = ?");
    if (!remove) return std::unexpected(remove.error());
    remove->Bind(1, id);
    auto done = remove->Step();
    if (!done) return std::unexpected(done.error());
    return {};
  });
  if (!removed) return removed;
  batches_.fetch_sub(1, std::memory_order_relaxed);
  points_.fetch_sub(static_cast<std::uint64_t>(std::max<std::int64_t>(points, 0)),
                    std::memory_order_relaxed);
  return {};
}

brix::Result<void> SqliteSpool::evictOldest(std::uint64_t bytesWanted, Eviction& evicted) {
  // The oldest records whose pages together give at least what is wanted; at least one.
  std::vector<std::pair<std::int64_t, std::int64_t>> oldest;  // id, points
  {
    auto scan = db_.Prepare("SELECT id, points, length(payload) FROM batches ORDER BY id");
    if (!scan) return std::unexpected(scan.error());
    std::uint64_t freed = 0;
    while (freed < bytesWanted || oldest.empty()) {
      auto row = scan->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      oldest.emplace_back(scan->Integer(0), scan->Integer(1));
      freed += recordPages(static_cast<std::size_t>(scan->Integer(2))) * pageSize_;
    }
  }
  if (oldest.empty()) return {};
  auto removed = inTransaction([&]() -> brix::Result<void> {
    auto remove = db_.Prepare("DELETE FROM batches WHERE id <= ?");
    if (!remove) return std::unexpected(remove.error());
    remove->Bind(1, oldest.back().first);
    auto done = remove->Step();
    if (!done) return std::unexpected(done.error());
    return {};
  });
  if (!removed) return removed;
  for (const auto& [id, points] : oldest) {
    const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(points, 0));
    ++evicted.batches;
    evicted.points += count;
    batches_.fetch_sub(1, std::memory_order_relaxed);
    points_.fetch_sub(count, std::memory_order_relaxed);
  }
  return Checkpoint(db_);
}

brix::Result<void> SqliteSpool::vacuum(std::uint64_t pages) {
  if (auto done = db_.Exec(fmt::format("PRAGMA incremental_vacuum({})", pages)); !done) return done;
  return Checkpoint(db_);
}

// Gives free pages back in steps whose log fits within the bound: each page moved writes the page
// and the one that points to it.
brix::Result<void> SqliteSpool::vacuumWithinBound(const Sizes& sizes) {
  const std::uint64_t used = sizes.db + sizes.wal + logBytes(kRemoveFrames);
  const std::uint64_t room = maxBytes_ > used ? maxBytes_ - used : 0;
  const std::uint64_t pages =
      std::min(sizes.freePages, std::max<std::uint64_t>(room / logBytes(2), 1));
  return vacuum(pages);
}

brix::Result<void> SqliteSpool::makeRoom(const InsertCost& cost, Eviction& evicted) {
  for (;;) {
    auto now = sizes();
    if (!now) return std::unexpected(now.error());
    // What the spool takes once its free pages are gone, with the insert written.
    const std::uint64_t live = now->db - std::min(now->db, now->freePages * pageSize_);
    const std::uint64_t needed = worstWith(live, cost.newPages, cost);
    if (needed <= maxBytes_ || Batches() == 0) break;
    if (auto done = evictOldest(needed - maxBytes_, evicted); !done) return done;
  }
  for (;;) {
    auto now = sizes();
    if (!now) return std::unexpected(now.error());
    noteBytes(*now);
    const std::uint64_t growth =
        cost.newPages > now->freePages ? cost.newPages - now->freePages : 0;
    if (worstWith(now->db + now->wal, growth, cost) <= maxBytes_) return {};
    // Free pages beyond those the insert takes are what keeps the file too large.
    if (now->freePages <= cost.newPages) break;
    if (auto done = vacuumWithinBound(*now); !done) return done;
  }
  return brix::Fail(brix::ErrorKind::InvalidInput,
                    "spool: a batch of {} new pages does not fit in the bound of {} bytes",
                    cost.newPages, maxBytes_);
}

brix::Result<Eviction> SqliteSpool::Append(const storage::PointBatch& batch) {
  auto record = packer_.Pack(batch);
  if (!record) return std::unexpected(record.error());
  const InsertCost cost = insertCost(record->payload.size());
  const std::uint64_t alone = worstWith(kEmptyPages * pageSize_, cost.newPages, cost);
  if (alone > maxBytes_) {
    return brix::Fail(brix::ErrorKind::InvalidInput,
                      "spool: a batch of {} points needs {} bytes, more than the bound of {}",
                      batch.Points.size(), alone, maxBytes_);
  }
  Eviction evicted;
  if (auto room = makeRoom(cost, evicted); !room) return std::unexpected(room.error());
  auto inserted = inTransaction([&]() -> brix::Result<void> {
    auto insert = db_.Prepare("INSERT INTO batches (points, checksum, payload) VALUES (?, ?, ?)");
    if (!insert) return std::unexpected(insert.error());
    insert->Bind(1, static_cast<std::int64_t>(batch.Points.size()));
    insert->Bind(2, std::int64_t{record->checksum});
    insert->Bind(3, record->payload);
    auto done = insert->Step();
    if (!done) return std::unexpected(done.error());
    return {};
  });
  if (!inserted) return std::unexpected(inserted.error());
  batches_.fetch_add(1, std::memory_order_relaxed);
  points_.fetch_add(batch.Points.size(), std::memory_order_relaxed);
  if (auto done = Checkpoint(db_); !done) return std::unexpected(done.error());
  auto now = sizes();
  if (!now) return std::unexpected(now.error());
  noteBytes(*now);
  return evicted;
}

brix::Result<std::optional<SpooledBatch>> SqliteSpool::Oldest(DamageTally& damaged) {
  for (;;) {
    std::int64_t id = 0;
    std::int64_t points = 0;
    {
      auto oldest =
          db_.Prepare("SELECT id, points, checksum, payload FROM batches ORDER BY id LIMIT 1");
      if (!oldest) return std::unexpected(oldest.error());
      auto row = oldest->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::nullopt;
      id = oldest->Integer(0);
      points = oldest->Integer(1);
      auto batch = UnpackRecord(oldest->Blob(3), oldest->Integer(2));
      if (batch) return SpooledBatch{.id = id, .batch = std::move(*batch)};
    }
    if (auto done = Remove(id); !done) return std::unexpected(done.error());
    ++damaged.records;
    damaged.points += static_cast<std::uint64_t>(std::max<std::int64_t>(points, 0));
  }
}

brix::Result<void> SqliteSpool::Remove(std::int64_t id) {
  std::int64_t points = 0;
  {
    auto find = db_.Prepare("SELECT points FROM batches WHERE id = ?");
    if (!find) return std::unexpected(find.error());
    find->Bind(1, id);
    auto row = find->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    points = find->Integer(0);
  }
  if (auto done = deleteRecord(id, points); !done) return done;
  if (auto done = shrink(); !done) return done;
  auto now = sizes();
  if (!now) return std::unexpected(now.error());
  // The log of removals is checkpointed before it takes much, or the room of the next one.
  if (Batches() == 0 || now->wal > maxBytes_ / 8 ||
      now->db + now->wal + logBytes(kRemoveFrames) > maxBytes_) {
    if (auto done = Checkpoint(db_); !done) return done;
    now = sizes();
    if (!now) return std::unexpected(now.error());
  }
  noteBytes(*now);
  return {};
}

brix::Result<void> SqliteSpool::shrink() {
  // A quarter of the file free: give it back, so that the file shrinks as the spool drains. The
  // pages of a removed batch are mostly taken again by the next append, which vacuuming after
  // every removal would move around for nothing.
  for (;;) {
    auto now = sizes();
    if (!now) return std::unexpected(now.error());
    const std::uint64_t pages = now->db / pageSize_;
    const bool worth = now->freePages > 0 && (Batches() == 0 || now->freePages * 4 > pages);
    if (!worth) return {};
    if (auto done = vacuumWithinBound(*now); !done) return done;
  }
}

// Opens and checks the database at `path`; `damage` tells whether SQLite found the file damaged.
brix::Result<std::unique_ptr<SqliteSpool>> openChecked(const std::string& path,
                                                       std::uint64_t maxBytes, DamageTally& damaged,
                                                       bool& damage) {
  auto db = SqliteDb::Open(path);
  if (!db) return std::unexpected(db.error());
  auto failed = [&](brix::Error error) {
    damage = db->DamageSeen();
    return std::unexpected(std::move(error));
  };
  if (auto prepared = PrepareSpoolDatabase(*db); !prepared) return failed(prepared.error());
  auto check = db->QueryText("PRAGMA quick_check");
  if (!check) return failed(check.error());
  if (*check != "ok") {
    damage = true;
    return brix::Fail("spool: {} is damaged: {}", path, *check);
  }
  auto pageSize = db->QueryInteger("PRAGMA page_size");
  if (!pageSize) return failed(pageSize.error());
  auto spool = std::make_unique<SqliteSpool>(path, maxBytes, std::move(*db),
                                             static_cast<std::uint64_t>(*pageSize));
  DamageTally found;
  if (auto checked = spool->CheckRecords(found); !checked) {
    damage = spool->DamageSeen();
    return std::unexpected(checked.error());
  }
  damaged.records += found.records;
  damaged.points += found.points;
  return spool;
}

}  // namespace

brix::Result<std::unique_ptr<Spool>> Spool::Open(const std::string& path, std::uint64_t maxBytes,
                                                 DamageTally& damaged) {
  std::error_code ec;
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec)
    return brix::Fail("spool: cannot create the folder {}: {}", folder.string(), ec.message());
  bool damage = false;
  auto spool = openChecked(path, maxBytes, damaged, damage);
  if (spool) return std::unique_ptr<Spool>(std::move(*spool));
  if (!damage) return std::unexpected(spool.error());
  if (auto salvaged = SalvageSpool(path, maxBytes, damaged); !salvaged)
    return std::unexpected(salvaged.error());
  spool = openChecked(path, maxBytes, damaged, damage);
  if (!spool) return std::unexpected(spool.error());
  return std::unique_ptr<Spool>(std::move(*spool));
}

}  // namespace skelmor::spool
